#pragma once
// The core's settings, read from the environment only.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::config {

inline constexpr std::string_view kDefaultRuntimeMode = "customer";
inline constexpr std::int64_t kDefaultExtensionWSPort = 9224;
inline constexpr std::int64_t kDefaultMCPHTTPPort = 9225;

struct CoreSettings {
  std::string RuntimeMode;                                 // CORVANE_CORE_RUNTIME_MODE, untrimmed
  std::int64_t ExtensionWSPort = kDefaultExtensionWSPort;  // CORVANE_EXTENSION_WS_PORT
  std::int64_t MCPHTTPPort = kDefaultMCPHTTPPort;          // CORVANE_MCP_HTTP_PORT
};

// Never fails: empty or unreadable values give the defaults.
CoreSettings Load();

// The parsed value of a strict decimal integer (optional sign, digits, within int64), else the
// default. No range check: a bad port fails only when the listener is opened.
std::int64_t intOrDefault(std::string_view text, std::int64_t fallback);

}  // namespace corvane::config
