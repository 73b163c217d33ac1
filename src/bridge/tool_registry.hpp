#pragma once
// The two endpoints that hand the tool catalogue to the extension.
#include <string>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "bridge/http.hpp"

namespace corvane::bridge {

struct ToolRegistryRequest {
  std::string name;
  static constexpr auto jsonFields() { return std::tuple{base::Field("name", &ToolRegistryRequest::name)}; }
};

// "/api/mcp/tool-registry": GET answers the whole table (typed form, "properties" always present);
// any other method looks up the body's "name" (404 {"error":"tool not found"} when no row has it).
Response handleToolRegistry(const Request& request);
// "/api/mcp/tool-names": the 29 names in table order, for any method and body.
std::vector<std::string> handleToolNames();

}  // namespace corvane::bridge
