/*
 * Starts the real core for end-to-end tests. CoreEnvironment sets the home variable and secret,
 * removes two CORVANE_ variables, and sets or removes the two port variables, then applies
 * options.env last so a test can override or remove any of them. StartCore picks two free ports
 * when ports are wanted, starts the core binary with that environment, then waits for the ready
 * line and the HTTP port.
 */
#include "e2e/support/core.hpp"

#include "e2e/support/mcp_client.hpp"
#include "support/portable.hpp"

namespace corvane::e2e {

Environment CoreEnvironment(const std::filesystem::path& home, const CoreOptions& options, int wsPort,
                            int httpPort) {
  // A nullopt entry removes the variable, so turning ports off clears both port variables.
  auto port = [&](int p) { return options.ports ? std::optional(std::to_string(p)) : std::nullopt; };
  Environment env = {{test::kHomeVar, test::Text(home)},          {"CORVANE_SHARED_SECRET", options.secret},
                     {"CORVANE_EXTENSION_ID", std::nullopt},      {"CORVANE_CORE_RUNTIME_MODE", std::nullopt},
                     {"CORVANE_EXTENSION_WS_PORT", port(wsPort)}, {"CORVANE_MCP_HTTP_PORT", port(httpPort)}};
  for (const auto& [k, v] : options.env) env[k] = v;
  return env;
}

base::Result<Core> StartCore(const std::filesystem::path& home, CoreOptions options) {
  Core core;
  // Without ports both stay 0, and CoreEnvironment removes their variables.
  if (options.ports) {
    core.wsPort = FreeTCPPort();
    core.httpPort = FreeTCPPort();
  }
  ProcessOptions opts{.args = std::move(options.args),
                      .env = CoreEnvironment(home, options, core.wsPort, core.httpPort)};
  auto p = Process::Start(CoreBinary(), std::move(opts));
  if (!p) return std::unexpected(p.error());
  core.proc = std::move(*p);
  // An empty ready line skips both waits, leaving readiness to the caller.
  if (!options.readyLine.empty() && !core.proc->WaitForStderr(options.readyLine))
    return base::Fail("the core never printed \"" + options.readyLine + "\"; its standard error:\n" +
                      core.proc->Stderr());
  // A listener logs its line just before it opens: a test that connected on the line could be refused.
  if (!options.readyLine.empty() && options.ports && !WaitForHttpPort(core.httpPort, kDefaultWait))
    return base::Fail("the core's HTTP port never opened; its standard error:\n" + core.proc->Stderr());
  return core;
}

}  // namespace corvane::e2e
