/*
 * Builds the core's settings from three environment variables; an unset or empty variable, or a
 * port text that fails to parse, gives the header's default.
 */
#include "config/config.hpp"

#include "base/text.hpp"
#include "platform/platform.hpp"

namespace corvane::config {

std::int64_t intOrDefault(std::string_view text, std::int64_t fallback) {
  std::int64_t v = 0;
  if (text.empty() || !base::ParseInt64(text, v)) return fallback;
  return v;
}

CoreSettings Load() {
  CoreSettings s;
  // Taken as it is: a value of blanks counts as set.
  s.RuntimeMode = platform::GetEnv("CORVANE_CORE_RUNTIME_MODE").value_or("");
  // An unset variable reads as empty here, so unset and empty both give the default mode.
  if (s.RuntimeMode.empty()) s.RuntimeMode = kDefaultRuntimeMode;
  s.ExtensionWSPort =
      intOrDefault(platform::GetEnv("CORVANE_EXTENSION_WS_PORT").value_or(""), kDefaultExtensionWSPort);
  s.MCPHTTPPort = intOrDefault(platform::GetEnv("CORVANE_MCP_HTTP_PORT").value_or(""), kDefaultMCPHTTPPort);
  return s;
}

}  // namespace corvane::config
