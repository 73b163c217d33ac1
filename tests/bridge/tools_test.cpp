/*
 * Checks the in-process tool catalogue directly: the typed table, its parallel action list, the
 * name list, exact-name lookups, the generic "tools/list" result and the copies handed out by the
 * public registry. The first test walks the table row by row against a case list in the same
 * order, so inserting, removing or reordering a row shows up as a mismatch at that index. The
 * ToolsList tests serialize entries with base::Write and compare bytes, which pins ascending key
 * order and angle-bracket escaping. The last test shows that each registry call yields objects the
 * caller may change without affecting later calls.
 */
#include "bridge/tools.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace corvane::bridge {
namespace {

// Joins with a bare comma, so an empty vector gives "" and matches the empty fields in the cases.
std::string Joined(const std::vector<std::string>& v) { return base::Join(v, ","); }

TEST(ToolCatalogue, RowsInTableOrder) {
  struct Case {
    std::string_view name, action, required, properties;  // lists comma-separated, properties sorted
  };
  // One row per table entry, in table order, for 29 rows. Actions need not be unique:
  // corvane_resolve_row_value_input maps to "evaluate", the same as corvane_evaluate. Required
  // lists keep the table's order, for example "selector,files", while property lists are sorted,
  // for example "files,selector".
  const Case cases[] = {
      {"corvane_ping", "ping", "", ""},
      {"corvane_screenshot", "screenshot", "", ""},
      {"corvane_navigate", "navigate", "url", "url"},
      {"corvane_navigate_back", "navigateBack", "", ""},
      {"corvane_navigate_forward", "navigateForward", "", ""},
      {"corvane_wait_for_navigation", "waitForNavigation", "", "timeoutMs"},
      {"corvane_list_tabs", "listTabs", "", ""},
      {"corvane_get_active_tab", "getActiveTab", "", ""},
      {"corvane_evaluate", "evaluate", "code", "code,overrideToken"},
      {"corvane_snapshot", "snapshot", "", "compact,maxElements,maxTextLength"},
      {"corvane_press_key", "pressKey", "key", "code,key,keyCode,modifiers,selector"},
      {"corvane_type_text", "typeText", "selector,text", "clearFirst,fieldGroup,selector,text"},
      {"corvane_write_form", "writeForm", "fields", "clearFirst,fields,stopOnError"},
      {"corvane_resolve_row_value_input", "evaluate", "keyText",
       "keySelector,keyText,rowSelector,valueSelector"},
      {"corvane_click", "clickElement", "selector", "dialogPolicy,overrideToken,selector"},
      {"corvane_hover", "hover", "selector", "selector"},
      {"corvane_double_click", "doubleClick", "selector", "dialogPolicy,overrideToken,selector"},
      {"corvane_scroll", "scroll", "", "selector,x,y"},
      {"corvane_wait_for_element", "waitForElement", "selector", "selector,timeoutMs"},
      {"corvane_set_device_metrics", "setDeviceMetrics", "", "deviceScaleFactor,height,mobile,reset,width"},
      {"corvane_get_optimizer_metrics", "getOptimizerMetrics", "", ""},
      {"corvane_create_slot", "createSlot", "slotName", "slotName"},
      {"corvane_select_slot", "selectSlot", "slotName", "slotName"},
      {"corvane_list_slots", "listSlots", "", ""},
      {"corvane_select_option", "selectOption", "selector", "index,label,selector,value"},
      {"corvane_handle_dialog", "dialogResponse", "", "accept,promptText"},
      {"corvane_file_upload", "fileUpload", "selector,files", "files,selector"},
      {"corvane_drag_and_drop", "dragAndDrop", "sourceSelector,targetSelector",
       "sourceSelector,targetSelector"},
      {"corvane_snapshot_diff", "snapshotDiff", "after", "after,before,storeAfter"},
  };
  // The size is asserted first so that table[i] and names[i] below stay in bounds. The action list
  // must have exactly as many entries as the table.
  const auto& table = mcpToolTable();
  ASSERT_EQ(table.size(), std::size(cases));
  EXPECT_EQ(mcpToolActions().size(), std::size(cases));
  const auto names = MCPToolNames();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(table[i].Name, c.name);
    EXPECT_EQ(names[i], c.name);
    // Pointer equality shows that FindMCPTool returns the address of the row inside the table
    // itself.
    EXPECT_EQ(FindMCPTool(c.name), &table[i]);
    // ASSERT rather than EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(FindMCPToolAction(c.name), nullptr);
    EXPECT_EQ(*FindMCPToolAction(c.name), c.action);
    EXPECT_EQ(table[i].InputSchema.Type, "object");
    EXPECT_EQ(Joined(table[i].InputSchema.Required), c.required);
    std::vector<std::string> props;
    // The expected strings are sorted, so this relies on Properties yielding its keys in ascending
    // order. For example, corvane_write_form gives "clearFirst,fields,stopOnError".
    for (const auto& [k, v] : table[i].InputSchema.Properties) props.push_back(k);
    EXPECT_EQ(Joined(props), c.properties);
  }
}

// Neither lookup folds case or trims blanks, and neither matches a prefix. The empty string and a
// bare "corvane_" both find nothing.
TEST(ToolCatalogue, LookupIsExact) {
  for (std::string_view name : {"CORVANE_CLICK", " corvane_click", "corvane_click ", "", "corvane_"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(FindMCPTool(name), nullptr);
    EXPECT_EQ(FindMCPToolAction(name), nullptr);
  }
}

// The "tools/list" entries: generic objects, keys ascending, "<" and ">" escaped by the writer.
TEST(ToolsList, EntriesByteForByte) {
  struct Case {
    std::string_view name, want;
  };
  // The generic form orders keys differently from the typed record: description, inputSchema, name
  // at the top level, and "type" after "properties" and "required" inside a schema. A tool with no
  // properties, such as ping, has no "properties" key at all, whereas the typed GET table writes
  // "properties":{}.
  const Case cases[] = {
      {"corvane_ping",
       R"({"description":"Test that the Corvane extension is reachable and alive.","inputSchema":{"type":"object"},"name":"corvane_ping"})"},
      {"corvane_press_key",
       R"j({"description":"Press a keyboard key in the active Chrome tab using CDP (e.g. F12, Escape, Enter, KeyM, F5). Supports modifier keys (Control, Alt, Shift, Meta). Use selector to target a specific element (recommended for SPA frameworks).","inputSchema":{"properties":{"code":{"description":"Optional key code string (e.g. KeyM, F12)","type":"string"},"key":{"description":"Key name (e.g. F12, Escape, Enter, Tab, KeyM, Digit1)","type":"string"},"keyCode":{"description":"Optional Windows virtual key code","type":"number"},"modifiers":{"description":"Modifier keys to hold while pressing","items":{"enum":["Alt","Control","Meta","Shift"],"type":"string"},"type":"array"},"selector":{"description":"CSS selector of element to target. If provided, the element is focused before dispatching the key event. Recommended for SPA frameworks (React/Vue/Angular).","type":"string"}},"required":["key"],"type":"object"},"name":"corvane_press_key"})j"},
      {"corvane_write_form",
       R"j({"description":"Write multiple controlled form fields with native click/type/blur/readback semantics and return per-field status, element metadata, and locator hints.","inputSchema":{"properties":{"clearFirst":{"description":"Default clear behavior for all fields (default false)","type":"boolean"},"fields":{"description":"List of fields to write in order.","items":{"properties":{"clearFirst":{"description":"Override clear behavior for this field","type":"boolean"},"selector":{"description":"CSS selector for the field","type":"string"},"text":{"description":"Text to type into the field","type":"string"}},"required":["selector","text"],"type":"object"},"type":"array"},"stopOnError":{"description":"Stop after first field failure (default false)","type":"boolean"}},"required":["fields"],"type":"object"},"name":"corvane_write_form"})j"},
      {"corvane_select_option",
       R"j({"description":"Select an option in a \u003cselect\u003e dropdown element by value, label text, or index. Returns the selected option. SPA-compatible (React/Vue/Angular).","inputSchema":{"properties":{"index":{"description":"Option index to select (alternative to value/label)","type":"number"},"label":{"description":"Option text label to select (alternative to value)","type":"string"},"selector":{"description":"CSS selector of the \u003cselect\u003e element","type":"string"},"value":{"description":"Option value to select","type":"string"}},"required":["selector"],"type":"object"},"name":"corvane_select_option"})j"},
      {"corvane_snapshot_diff", R"({"description":"Compare two page snapshots and return a semantic diff showing what changed (elements added/removed/modified, text changes, URL/title changes, viewport changes). Pass before/after snapshots directly, or omit \"before\" to auto-diff against the last stored snapshot for this session.","inputSchema":{"properties":{"after":{"description":"The later snapshot object (from corvane_snapshot). Required.","type":"object"},"before":{"description":"The earlier snapshot object (from corvane_snapshot). If omitted, uses the last stored snapshot for this session.","type":"object"},"storeAfter":{"description":"If true (default), store the \"after\" snapshot as the session baseline for future auto-diffs.","type":"boolean"}},"required":["after"],"type":"object"},"name":"corvane_snapshot_diff"})"},
  };
  // The result object has exactly one key, "tools", holding the same 29 entries as the table.
  const base::Json result = ToolsListResult();
  ASSERT_EQ(result.size(), 1u);
  const auto& tools = result.at("tools");
  ASSERT_EQ(tools.size(), 29u);
  EXPECT_EQ(tools.front().at("name"), "corvane_ping");
  EXPECT_EQ(tools.back().at("name"), "corvane_snapshot_diff");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Json* entry = nullptr;
    // The scan never stops early, so if a name appeared twice the last entry with that name would
    // be checked.
    for (const auto& t : tools) {
      if (t.at("name") == c.name) entry = &t;
    }
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(base::Write(*entry).value(), c.want);
  }
}

// Both the name and a schema key of the first call's result are changed. The second call still
// returns the original values, so each call builds new objects and does not share storage with
// earlier results.
TEST(ToolsList, FreshObjectsPerCall) {
  auto first = GetPublicToolRegistry();
  first[0].InputSchema["type"] = "changed";
  first[0].Name = "changed";
  auto second = GetPublicToolRegistry();
  EXPECT_EQ(second[0].Name, "corvane_ping");
  EXPECT_EQ(second[0].InputSchema, base::Json({{"type", "object"}}));
}

}  // namespace
}  // namespace corvane::bridge
