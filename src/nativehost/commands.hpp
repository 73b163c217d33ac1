#pragma once
// The command dispatcher: the modes that are complete in themselves (usage, status, version, native
// messaging, the installer and the MCP stdio mode "serve"), or "not handled" for the server.
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/logger.hpp"
#include "base/stop.hpp"

namespace corvane::nativehost {

inline constexpr std::string_view kCoreVersion = "4.0.0";

// Handled false: the entry is to start the server. Handled true: a mode ran; its error is the result.
base::Result<bool> HandleCommand(base::StopContext& stop, const std::vector<std::string>& args,
                                 std::istream& in, std::ostream& out, std::ostream& err,
                                 base::Logger& logger);

void writeUsage(std::ostream& w);
// One compact JSON object and a line feed.
base::Status writeCoreStatus(std::ostream& w);
// "corvane-core version 4.0.0 <os>/<arch> <runtime>\n"
std::string versionLine();

// "serve [--transport stdio]": the server in the background, the MCP stdio loop in the caller.
base::Status handleServeCommand(base::StopContext& stop, const std::vector<std::string>& args,
                                std::istream& in, std::ostream& out, std::ostream& err);

// The serve command's flags, parsed the way a Go-style flag set does: one or two leading dashes,
// the value after "=" or in the next argument, parsing stops at the first non-flag or after "--".
// On failure the complaint and the flag summary have been written to err.
struct serveOptions {
  std::string transport = "stdio";
};
base::Result<serveOptions> parseServeFlags(const std::vector<std::string>& args, std::ostream& err);

}  // namespace corvane::nativehost
