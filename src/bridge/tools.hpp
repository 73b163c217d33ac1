#pragma once
// The tool catalogue: the 29 tools agents can call, their input schemas and the extension action
// of each. Built once on first use from constant rows and never changed afterwards, so any number
// of tasks read it without a lock.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.hpp"

namespace corvane::bridge {

// One property of a schema (recursive through Items and Properties).
struct MCPToolProperty {
  std::string Type;
  std::string Description;
  std::vector<std::string> Enum;
  std::shared_ptr<const MCPToolProperty> Items;  // absent when null
  std::map<std::string, MCPToolProperty> Properties;
  std::vector<std::string> Required;
};

// Writes a property in its typed form: fields in declared order, empty ones left out. Found by
// argument-dependent lookup from the base writer, which cannot describe the recursive Items field.
void WriteValue(base::JsonWriter& w, const MCPToolProperty& p);

struct MCPToolSchema {
  std::string Type;
  std::map<std::string, MCPToolProperty> Properties;  // always written, {} when empty
  std::vector<std::string> Required;

  static constexpr auto jsonFields() {
    return std::tuple{base::Field("type", &MCPToolSchema::Type),
                      base::Field("properties", &MCPToolSchema::Properties),
                      base::OmitEmpty("required", &MCPToolSchema::Required)};
  }
};

struct MCPToolDef {
  std::string Name;
  std::string Description;
  MCPToolSchema InputSchema;

  static constexpr auto jsonFields() {
    return std::tuple{base::Field("name", &MCPToolDef::Name),
                      base::Field("description", &MCPToolDef::Description),
                      base::Field("inputSchema", &MCPToolDef::InputSchema)};
  }
};

// A tool as listed to MCP clients: the schema as a generic object (keys in ascending order).
struct toolDefinition {
  std::string Name;
  std::string Description;
  base::Json InputSchema;

  static constexpr auto jsonFields() {
    return std::tuple{base::Field("name", &toolDefinition::Name),
                      base::Field("description", &toolDefinition::Description),
                      base::Field("inputSchema", &toolDefinition::InputSchema)};
  }
};

// The tool table in its fixed order (the order of "tools/list", tool-names and tool-registry).
const std::vector<MCPToolDef>& mcpToolTable();
// Tool name -> extension action name, one entry per tool.
const std::map<std::string, std::string, std::less<>>& mcpToolActions();

// The first row whose name equals the given one byte for byte, or null.
const MCPToolDef* FindMCPTool(std::string_view name);
// The extension action of a tool, or null for a tool outside the table.
const std::string* FindMCPToolAction(std::string_view name);
std::vector<std::string> MCPToolNames();

// Generic renderings: "properties", "required", "description", "enum", "items" only when not empty.
base::Json toMap(const MCPToolSchema& schema);
base::Json toMap(const MCPToolProperty& property);

// One entry per row, in table order; new objects on every call.
std::vector<toolDefinition> GetPublicToolRegistry();

// The "tools/list" result of both MCP transports: {"tools": [{"description", "inputSchema", "name"}, ...]}.
base::Json ToolsListResult();

}  // namespace corvane::bridge
