/*
 * Serves the tool catalogue over HTTP: a GET returns the whole typed table, and any other method
 * looks up one tool by the name decoded from the body.
 */
#include "bridge/tool_registry.hpp"

#include "bridge/tools.hpp"

namespace corvane::bridge {
namespace {

struct ErrorAnswer {
  std::string error;
  static constexpr auto jsonFields() { return std::tuple{base::Field("error", &ErrorAnswer::error)}; }
};

}  // namespace

Response handleToolRegistry(const Request& request) {
  if (request.method == "GET") return WriteJSON(200, mcpToolTable());
  // The body cap follows the open contract, and a decode failure answers BadBody before any lookup
  // is tried.
  auto decoded = base::Decode<ToolRegistryRequest>(request.body, {.cap = BodyCap(Contract::Open)});
  if (!decoded) return BadBody(Contract::Open, decoded.error());
  const MCPToolDef* def = FindMCPTool(decoded->name);
  if (def == nullptr) return WriteJSON(404, ErrorAnswer{"tool not found"});
  return WriteJSON(200, *def);
}

std::vector<std::string> handleToolNames() { return MCPToolNames(); }

}  // namespace corvane::bridge
