#pragma once
// MCP over standard input and output: one JSON-RPC message per line each way, one call at a time.
#include <iosfwd>

#include "base/error.hpp"
#include "base/logger.hpp"
#include "base/stop.hpp"
#include "bridge/server.hpp"

namespace corvane::nativehost {

// Ends without error at the end of the input or at the first line read after the stop context has
// ended; otherwise with the read, encoding or write failure that ended it. A line over the length
// limit is logged and skipped; a tool call that throws is answered as a failed call.
base::Status RunMCPStdioWithBridge(base::StopContext& stop, std::istream& in, std::ostream& out,
                                   bridge::BridgeToolExecutor& executor, base::Logger& logger);

}  // namespace corvane::nativehost
