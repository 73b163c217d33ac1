#pragma once
// Starts the real core as most end-to-end tests do: a temporary home under the system's home
// variable, a shared secret in the environment, two free loopback ports, and none of the test's own
// CORVANE_ variables that would change its behaviour.
//
//   TempDir home;
//   auto core = StartCore(home, {.args = {"start"}, .secret = "s"});
//   ASSERT_TRUE(core) << core.error().message();
//   HttpCall(core->httpPort, "GET", "/", {}, {});
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "e2e/support/process.hpp"

namespace corvane::e2e {

using Environment = std::map<std::string, std::optional<std::string>>;

struct CoreOptions {
  std::vector<std::string> args = {"start"};
  std::optional<std::string> secret;  // CORVANE_SHARED_SECRET; none removes it
  bool ports = true;                  // free ports in the port variables; false removes them
  Environment env;                    // applied last, over everything above
  // Start returns once standard error holds this text; empty returns at once.
  std::string readyLine = "MCP HTTP SSE server listening";
};

struct Core {
  std::unique_ptr<Process> proc;
  int wsPort = 0, httpPort = 0;  // 0 without ports
};

// The environment StartCore gives the core, for tests that start it themselves.
Environment CoreEnvironment(const std::filesystem::path& home, const CoreOptions& options, int wsPort,
                            int httpPort);

// Fails when the process cannot start or ends (or times out) before its ready line; the message then
// holds its standard error.
base::Result<Core> StartCore(const std::filesystem::path& home, CoreOptions options);
inline base::Result<Core> StartCore(const TempDir& home, CoreOptions options) {
  return StartCore(home.path(), std::move(options));
}

}  // namespace corvane::e2e
