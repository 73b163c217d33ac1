/*
 * Builds the tool catalogue from two constant row tables: one row per tool with its extension
 * action and required arguments, and one row per input property keyed by tool name. BuildTable
 * turns them into MCPToolDef values once, on the first call of mcpToolTable, and every lookup, the
 * name list and both JSON renderings read that same static table. Tool rows fix the order of every
 * listing, while property rows only fill in the schemas of tools the first pass already created.
 * The typed writer keeps the declared field order, whereas toMap produces generic objects for the
 * tools/list answer.
 */
#include "bridge/tools.hpp"

#include "base/text.hpp"

namespace corvane::bridge {
namespace {

// Lists inside rows ("required", "enum") are written comma-separated; no value holds a comma.
struct ToolRow {
  // The public name agents call; FindMCPTool matches it byte for byte and it is the key of the
  // action map.
  std::string_view name;
  // The extension action sent for the tool; it is not unique, since
  // corvane_resolve_row_value_input and corvane_evaluate both map to evaluate.
  std::string_view action;
  // Comma-separated required argument names, empty for none; it becomes InputSchema.Required, so
  // "selector,text" gives two entries.
  std::string_view required;
  std::string_view description;
};

// A property of a tool; a path "fields[].selector" names a member of the item object of "fields".
struct PropertyRow {
  // The tool row this property belongs to; BuildTable finds it by exact comparison with the
  // definition's name.
  std::string_view tool;
  // The property key, or an array key, "[]." and a member key when the property belongs to that
  // array's item object.
  std::string_view path;
  std::string_view type;
  // Comma-separated allowed values of the property itself, empty for none.
  std::string_view enumValues;
  // When set on a row that is not an item member, it creates an Items schema of this type; member
  // rows ignore it.
  std::string_view itemsType;
  // Comma-separated allowed values for each array item, such as the four modifier names of
  // corvane_press_key.
  std::string_view itemsEnum;
  // Required members of each item object, such as selector and text for the fields of
  // corvane_write_form.
  std::string_view itemsRequired;
  std::string_view description;
};

// The order of these rows is the order of the tools/list, tool-names and tool-registry output, and
// its 29 entries are the count the header states.
constexpr ToolRow kToolRows[] = {
    {"corvane_ping", "ping", "", "Test that the Corvane extension is reachable and alive."},
    {"corvane_screenshot", "screenshot", "",
     "Take a screenshot of the currently active Chrome tab. Returns image/png."},
    {"corvane_navigate", "navigate", "url", "Navigate the active Chrome tab to a URL."},
    {"corvane_navigate_back", "navigateBack", "",
     "Navigate the active Chrome tab back in history (browser back button). Returns updated URL and title."},
    {"corvane_navigate_forward", "navigateForward", "",
     "Navigate the active Chrome tab forward in history (browser forward button). Returns updated URL and "
     "title."},
    {"corvane_wait_for_navigation", "waitForNavigation", "",
     "Wait for page navigation/load to complete after triggering navigation via click or form submit. "
     "Returns new URL and title."},
    {"corvane_list_tabs", "listTabs", "",
     "List all open Chrome tabs with URLs, window types, and control eligibility metadata."},
    {"corvane_get_active_tab", "getActiveTab", "",
     "Get the currently active Chrome tab with URL, title, window type, and control eligibility metadata."},
    {"corvane_evaluate", "evaluate", "code",
     "Execute a JavaScript expression in the active tab and return the result."},
    {"corvane_snapshot", "snapshot", "",
     "Get a rich page model of the active tab with headings, landmarks, interactive elements, focused "
     "element, page text, and locator hints."},
    {"corvane_press_key", "pressKey", "key",
     "Press a keyboard key in the active Chrome tab using CDP (e.g. F12, Escape, Enter, KeyM, F5). Supports "
     "modifier keys (Control, Alt, Shift, Meta). Use selector to target a specific element (recommended for "
     "SPA frameworks)."},
    {"corvane_type_text", "typeText", "selector,text",
     "Type text into a form field on the active tab using native CDP Input.insertText. Returns readback "
     "status plus element metadata and locator hints."},
    {"corvane_write_form", "writeForm", "fields",
     "Write multiple controlled form fields with native click/type/blur/readback semantics and return "
     "per-field status, element metadata, and locator hints."},
    {"corvane_resolve_row_value_input", "evaluate", "keyText",
     "Resolve a value input selector in the same key/value row by matching row key text. Avoids brittle "
     "nth-child selectors."},
    {"corvane_click", "clickElement", "selector",
     "Click an element on the active tab using real CDP mouse events. Returns clicked element metadata and "
     "locator hints."},
    {"corvane_hover", "hover", "selector",
     "Move the cursor to an element without clicking. Returns hovered element metadata and locator hints."},
    {"corvane_double_click", "doubleClick", "selector",
     "Double-click an element on the active tab with cursor animation and return element metadata plus "
     "locator hints."},
    {"corvane_scroll", "scroll", "", "Scroll the page by pixel offset or to a specific element."},
    {"corvane_wait_for_element", "waitForElement", "selector",
     "Wait for an element to appear in the DOM with a timeout and return the resolved element metadata plus "
     "locator hints."},
    {"corvane_set_device_metrics", "setDeviceMetrics", "",
     "Emulate a mobile device viewport in the active tab using CDP. Use reset=true to restore desktop view."},
    {"corvane_get_optimizer_metrics", "getOptimizerMetrics", "",
     "Get current token optimizer metrics for this MCP session when optimization is enabled."},
    {"corvane_create_slot", "createSlot", "slotName",
     "Create a new browser tab slot. Each slot gets its own dedicated tab and tab-group isolation."},
    {"corvane_select_slot", "selectSlot", "slotName",
     "Select which slot to work on for subsequent browser actions. Routing stays scoped to the selected slot "
     "owner context."},
    {"corvane_list_slots", "listSlots", "", "List all available slots and their associated tabs."},
    {"corvane_select_option", "selectOption", "selector",
     "Select an option in a <select> dropdown element by value, label text, or index. Returns the selected "
     "option. SPA-compatible (React/Vue/Angular)."},
    {"corvane_handle_dialog", "dialogResponse", "",
     "Accept or dismiss a JavaScript dialog (alert, confirm, prompt). Call this when a dialog is blocking."},
    {"corvane_file_upload", "fileUpload", "selector,files",
     "Set files on a file input element using CDP. Supports single or multiple files."},
    {"corvane_drag_and_drop", "dragAndDrop", "sourceSelector,targetSelector",
     "Drag an element from source to target using mouse events."},
    {"corvane_snapshot_diff", "snapshotDiff", "after",
     "Compare two page snapshots and return a semantic diff showing what changed (elements "
     "added/removed/modified, text changes, URL/title changes, viewport changes). Pass before/after "
     "snapshots directly, or omit \"before\" to auto-diff against the last stored snapshot for this "
     "session."},
};
// A later row with the same tool and path overwrites an earlier one. Member rows such as
// "fields[].selector" must follow their array row, because BuildTable fetches the array with at(),
// which throws std::out_of_range for a missing key.
constexpr PropertyRow kPropertyRows[] = {
    {"corvane_navigate", "url", "string", "", "", "", "", "The URL to navigate to"},
    {"corvane_wait_for_navigation", "timeoutMs", "number", "", "", "", "",
     "Timeout in milliseconds (default 10000, max 30000)"},
    {"corvane_evaluate", "code", "string", "", "", "", "", "JS expression to evaluate"},
    {"corvane_evaluate", "overrideToken", "string", "", "", "", "",
     "Required when safe mode blocks dangerous submit/deploy actions."},
    {"corvane_snapshot", "maxElements", "number", "", "", "", "",
     "Max interactive elements per category (default 40). Lower values reduce response size."},
    {"corvane_snapshot", "compact", "boolean", "", "", "", "",
     "If true, return minimal element data (tag, role, text, selector). Reduces token usage."},
    {"corvane_snapshot", "maxTextLength", "number", "", "", "", "",
     "Max characters for pageText (default 2000). Set to 0 to omit."},
    {"corvane_press_key", "key", "string", "", "", "", "",
     "Key name (e.g. F12, Escape, Enter, Tab, KeyM, Digit1)"},
    {"corvane_press_key", "code", "string", "", "", "", "", "Optional key code string (e.g. KeyM, F12)"},
    {"corvane_press_key", "keyCode", "number", "", "", "", "", "Optional Windows virtual key code"},
    {"corvane_press_key", "selector", "string", "", "", "", "",
     "CSS selector of element to target. If provided, the element is focused before dispatching the key "
     "event. Recommended for SPA frameworks (React/Vue/Angular)."},
    {"corvane_press_key", "modifiers", "array", "", "string", "Alt,Control,Meta,Shift", "",
     "Modifier keys to hold while pressing"},
    {"corvane_type_text", "selector", "string", "", "", "", "",
     "CSS selector of the input to type into (e.g. input[type=\"text\"], #email, textarea)"},
    {"corvane_type_text", "text", "string", "", "", "", "", "Text to type into the field"},
    {"corvane_type_text", "clearFirst", "boolean", "", "", "", "",
     "Clear existing text before typing (default: false)"},
    {"corvane_type_text", "fieldGroup", "string", "", "", "", "",
     "Optional critical field group label for visual checkpoint metadata"},
    {"corvane_write_form", "clearFirst", "boolean", "", "", "", "",
     "Default clear behavior for all fields (default false)"},
    {"corvane_write_form", "stopOnError", "boolean", "", "", "", "",
     "Stop after first field failure (default false)"},
    {"corvane_write_form", "fields", "array", "", "object", "", "selector,text",
     "List of fields to write in order."},
    {"corvane_write_form", "fields[].selector", "string", "", "", "", "", "CSS selector for the field"},
    {"corvane_write_form", "fields[].text", "string", "", "", "", "", "Text to type into the field"},
    {"corvane_write_form", "fields[].clearFirst", "boolean", "", "", "", "",
     "Override clear behavior for this field"},
    {"corvane_resolve_row_value_input", "keyText", "string", "", "", "", "",
     "Key text to find in a row (e.g. DATABASE_URL)"},
    {"corvane_resolve_row_value_input", "rowSelector", "string", "", "", "", "",
     "Optional selector for candidate row containers"},
    {"corvane_resolve_row_value_input", "keySelector", "string", "", "", "", "",
     "Optional selector for key text elements inside each row"},
    {"corvane_resolve_row_value_input", "valueSelector", "string", "", "", "", "",
     "Optional selector for value inputs inside each row"},
    {"corvane_click", "selector", "string", "", "", "", "",
     "CSS selector of the element to click (e.g. button.submit, #login-btn, [data-action=\"create\"])"},
    {"corvane_click", "overrideToken", "string", "", "", "", "",
     "Required when safe mode blocks dangerous submit/deploy actions."},
    {"corvane_click", "dialogPolicy", "string", "auto-accept,reject,prompt", "", "", "",
     "How to handle JS dialogs (alert/confirm/prompt) triggered by click. \"auto-accept\" (default): accept "
     "to unblock CDP. \"reject\": dismiss the dialog. \"prompt\": return dialog text to caller without "
     "auto-handling."},
    {"corvane_hover", "selector", "string", "", "", "", "",
     "CSS selector of the element to hover over (e.g. .menu-item, #dropdown)"},
    {"corvane_double_click", "selector", "string", "", "", "", "",
     "CSS selector of the element to double-click"},
    {"corvane_double_click", "overrideToken", "string", "", "", "", "",
     "Required when safe mode blocks dangerous submit/deploy actions."},
    {"corvane_double_click", "dialogPolicy", "string", "auto-accept,reject,prompt", "", "", "",
     "How to handle JS dialogs triggered by double-click. \"auto-accept\" (default): accept to unblock CDP. "
     "\"reject\": dismiss the dialog. \"prompt\": return dialog text to caller without auto-handling."},
    {"corvane_scroll", "x", "number", "", "", "", "",
     "Horizontal scroll amount in pixels (positive = right)"},
    {"corvane_scroll", "y", "number", "", "", "", "", "Vertical scroll amount in pixels (positive = down)"},
    {"corvane_scroll", "selector", "string", "", "", "", "", "CSS selector of element to scroll into view"},
    {"corvane_wait_for_element", "selector", "string", "", "", "", "",
     "CSS selector of the element to wait for"},
    {"corvane_wait_for_element", "timeoutMs", "number", "", "", "", "",
     "Timeout in milliseconds (default 10000)"},
    {"corvane_set_device_metrics", "width", "number", "", "", "", "",
     "Viewport width in px (default 390 - iPhone 14 Pro)"},
    {"corvane_set_device_metrics", "height", "number", "", "", "", "", "Viewport height in px (default 844)"},
    {"corvane_set_device_metrics", "deviceScaleFactor", "number", "", "", "", "",
     "Device pixel ratio (default 3)"},
    {"corvane_set_device_metrics", "mobile", "boolean", "", "", "", "", "Emulate mobile (default true)"},
    {"corvane_set_device_metrics", "reset", "boolean", "", "", "", "",
     "If true, clear override and restore desktop"},
    {"corvane_create_slot", "slotName", "string", "", "", "", "",
     "Name for the slot (e.g. \"slot-1\", \"research\", \"checkout\")"},
    {"corvane_select_slot", "slotName", "string", "", "", "", "", "Name of the slot to select"},
    {"corvane_select_option", "selector", "string", "", "", "", "", "CSS selector of the <select> element"},
    {"corvane_select_option", "value", "string", "", "", "", "", "Option value to select"},
    {"corvane_select_option", "label", "string", "", "", "", "",
     "Option text label to select (alternative to value)"},
    {"corvane_select_option", "index", "number", "", "", "", "",
     "Option index to select (alternative to value/label)"},
    {"corvane_handle_dialog", "accept", "boolean", "", "", "", "",
     "Accept (true) or dismiss (false) the dialog. Default: true."},
    {"corvane_handle_dialog", "promptText", "string", "", "", "", "",
     "Text to enter in a prompt dialog before accepting."},
    {"corvane_file_upload", "selector", "string", "", "", "", "",
     "CSS selector of the <input type=\"file\"> element"},
    {"corvane_file_upload", "files", "string", "", "", "", "",
     "File path(s) to upload. Single file path (string) or array of file paths."},
    {"corvane_drag_and_drop", "sourceSelector", "string", "", "", "", "",
     "CSS selector of the element to drag"},
    {"corvane_drag_and_drop", "targetSelector", "string", "", "", "", "", "CSS selector of the drop target"},
    {"corvane_snapshot_diff", "before", "object", "", "", "", "",
     "The earlier snapshot object (from corvane_snapshot). If omitted, uses the last stored snapshot for "
     "this session."},
    {"corvane_snapshot_diff", "after", "object", "", "", "", "",
     "The later snapshot object (from corvane_snapshot). Required."},
    {"corvane_snapshot_diff", "storeAfter", "boolean", "", "", "", "",
     "If true (default), store the \"after\" snapshot as the session baseline for future auto-diffs."},
};

// An empty cell means no list, so it returns an empty vector without calling Split; otherwise each
// comma separates one entry.
std::vector<std::string> SplitList(std::string_view list) {
  if (list.empty()) return {};
  return base::Split(list, ",");
}

// Works in two passes: first one definition per tool row in table order, then each property row
// attached to its tool. Because properties are only attached, the tool order and count come from
// kToolRows alone.
std::vector<MCPToolDef> BuildTable() {
  std::vector<MCPToolDef> table;
  table.reserve(std::size(kToolRows));
  for (const auto& row : kToolRows) {
    MCPToolDef def;
    def.Name = std::string(row.name);
    def.Description = std::string(row.description);
    // Every input schema has type "object"; tools without property rows keep an empty Properties
    // map.
    def.InputSchema.Type = "object";
    def.InputSchema.Required = SplitList(row.required);
    table.push_back(std::move(def));
  }
  // The second pass attaches each property row to the definition of its tool.
  for (const auto& row : kPropertyRows) {
    MCPToolDef* def = nullptr;
    // A linear scan with no break, so the last definition with a matching name wins; each property
    // row costs one pass over the whole table.
    for (auto& d : table) {
      if (d.Name == row.tool) def = &d;
    }
    MCPToolProperty prop;
    prop.Type = std::string(row.type);
    prop.Description = std::string(row.description);
    // The enum of the property itself is split here, for plain and member rows alike.
    prop.Enum = SplitList(row.enumValues);
    std::string_view path = row.path;
    // For "fields[].selector", dot is 6, so the array key is "fields" and substr(dot + 3) skips
    // the three characters of "[]." to give the member key "selector".
    if (auto dot = path.find("[]."); dot != std::string_view::npos) {
      // A member of an array's item object; the array row comes first.
      auto& array = def->InputSchema.Properties.at(std::string(path.substr(0, dot)));
      // Items points to const, so the member goes into a fresh copy of the current item schema,
      // which then replaces the old pointer. The array row must have set Items through its
      // itemsType, since the copy dereferences it.
      auto items = std::make_shared<MCPToolProperty>(*array.Items);
      items->Properties[std::string(path.substr(dot + 3))] = std::move(prop);
      array.Items = std::move(items);
      // Member rows skip the items columns below, so any itemsType, itemsEnum or itemsRequired on
      // them has no effect.
      continue;
    }
    // The item schema gets its type, item enum and item required list from the row; its Properties
    // are filled later by member rows.
    if (!row.itemsType.empty()) {
      auto items = std::make_shared<MCPToolProperty>();
      items->Type = std::string(row.itemsType);
      items->Enum = SplitList(row.itemsEnum);
      items->Required = SplitList(row.itemsRequired);
      prop.Items = std::move(items);
    }
    // operator[] inserts or overwrites, so of two rows with the same path for one tool, the later
    // one is kept.
    def->InputSchema.Properties[std::string(path)] = std::move(prop);
  }
  return table;
}

}  // namespace

// Writes the keys in the order type, description, enum, items, properties, required. Type is
// always written, even when empty, and every other key only when it has content.
void WriteValue(base::JsonWriter& w, const MCPToolProperty& p) {
  w.beginObject();
  w.key("type");
  w.string(p.Type);
  if (!p.Description.empty()) {
    w.key("description");
    w.string(p.Description);
  }
  if (!p.Enum.empty()) {
    w.key("enum");
    base::WriteValue(w, p.Enum);
  }
  // Recurses into the item schema, e.g. the object schema of each entry in corvane_write_form's
  // fields.
  if (p.Items) {
    w.key("items");
    WriteValue(w, *p.Items);
  }
  // The base writer writes the member map and reaches this overload again for each member value.
  if (!p.Properties.empty()) {
    w.key("properties");
    base::WriteValue(w, p.Properties);
  }
  if (!p.Required.empty()) {
    w.key("required");
    base::WriteValue(w, p.Required);
  }
  w.endObject();
}

// A function-local static is initialized once, even with concurrent first callers, and its entries
// stay at fixed addresses for the rest of the program.
const std::vector<MCPToolDef>& mcpToolTable() {
  static const std::vector<MCPToolDef> table = BuildTable();
  return table;
}

// std::less<> allows find with a string_view key without building a std::string.
const std::map<std::string, std::string, std::less<>>& mcpToolActions() {
  static const auto actions = [] {
    std::map<std::string, std::string, std::less<>> m;
    // emplace leaves an existing key untouched, so with a repeated tool name the first row's
    // action would stay.
    for (const auto& row : kToolRows) m.emplace(std::string(row.name), std::string(row.action));
    return m;
  }();
  return actions;
}

// A linear scan over the table; the returned pointer refers into the static table and stays valid
// for the program's lifetime.
const MCPToolDef* FindMCPTool(std::string_view name) {
  for (const auto& def : mcpToolTable()) {
    if (def.Name == name) return &def;
  }
  return nullptr;
}

// The pointer refers into the static action map, so it never dangles; a name outside the table
// gives null.
const std::string* FindMCPToolAction(std::string_view name) {
  const auto& actions = mcpToolActions();
  auto it = actions.find(name);
  return it == actions.end() ? nullptr : &it->second;
}

// Copies the names so callers get their own vector, in table order.
std::vector<std::string> MCPToolNames() {
  std::vector<std::string> names;
  for (const auto& def : mcpToolTable()) names.push_back(def.Name);
  return names;
}

// Builds a generic object with the same keys and omission rules as the typed writer. Generic
// objects order keys ascending, not in declared order, so "description" is listed before "type".
base::Json toMap(const MCPToolProperty& property) {
  base::Json out = base::Json::object();
  out["type"] = property.Type;
  if (!property.Description.empty()) out["description"] = property.Description;
  if (!property.Enum.empty()) out["enum"] = property.Enum;
  // The recursion through Items and Properties mirrors WriteValue.
  if (property.Items) out["items"] = toMap(*property.Items);
  if (!property.Properties.empty()) {
    base::Json members = base::Json::object();
    for (const auto& [name, member] : property.Properties) members[name] = toMap(member);
    out["properties"] = std::move(members);
  }
  if (!property.Required.empty()) out["required"] = property.Required;
  return out;
}

// Unlike the typed form, which always writes "properties", this omits it when empty. For
// corvane_ping, tools/list therefore shows only {"type":"object"}, while the tool-registry GET
// writes "properties":{}.
base::Json toMap(const MCPToolSchema& schema) {
  base::Json out = base::Json::object();
  out["type"] = schema.Type;
  if (!schema.Properties.empty()) {
    base::Json members = base::Json::object();
    for (const auto& [name, member] : schema.Properties) members[name] = toMap(member);
    out["properties"] = std::move(members);
  }
  if (!schema.Required.empty()) out["required"] = schema.Required;
  return out;
}

// The schemas are rendered fresh on every call, so callers may move from or change the result
// without touching the table.
std::vector<toolDefinition> GetPublicToolRegistry() {
  std::vector<toolDefinition> list;
  for (const auto& def : mcpToolTable()) list.push_back({def.Name, def.Description, toMap(def.InputSchema)});
  return list;
}

// The tool entries follow table order; the keys inside each entry follow the generic object's
// ordering.
base::Json ToolsListResult() {
  base::Json tools = base::Json::array();
  for (auto& def : GetPublicToolRegistry()) {
    // Moving out of each definition is fine here because the list is a local copy returned by
    // GetPublicToolRegistry.
    tools.push_back({{"name", std::move(def.Name)},
                     {"description", std::move(def.Description)},
                     {"inputSchema", std::move(def.InputSchema)}});
  }
  return {{"tools", std::move(tools)}};
}

}  // namespace corvane::bridge
