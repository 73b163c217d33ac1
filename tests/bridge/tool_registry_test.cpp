/*
 * Exercises two Open-contract HTTP routes through the test-support router: the tool-registry route
 * and the tool-names route. The tool-registry route answers the whole tool table on GET and looks
 * up one record by name for the other methods. The tool-names route answers the ordered name list.
 * Every request goes through the local Call helper, which first checks the route's contract and
 * then dispatches the request. Bodies are compared byte for byte, so key order, escaping and the
 * trailing newline of each answer are all pinned.
 */
#include "bridge/tool_registry.hpp"

#include <gtest/gtest.h>

#include "bridge/http.hpp"
#include "support/api_call.hpp"

namespace corvane::bridge {
namespace {

// Checks the contract before dispatching, so a route registered under another contract fails here
// instead of as a body mismatch. CallApiRoute takes the body before the method, the reverse of
// this helper's order.
Response Call(std::string_view path, std::string method, std::string body) {
  test_support::ExpectContract(path, Contract::Open);
  return test_support::CallApiRoute(path, std::move(body), std::move(method));
}

// Typed record form: keys run name, description, inputSchema in declaration order, while keys
// inside "properties" are ascending. The same text is used as a substring of the GET table and as
// the whole lookup body.
constexpr std::string_view kClickRecord =
    R"j({"name":"corvane_click","description":"Click an element on the active tab using real CDP mouse events. Returns clicked element metadata and locator hints.","inputSchema":{"type":"object","properties":{"dialogPolicy":{"type":"string","description":"How to handle JS dialogs (alert/confirm/prompt) triggered by click. \"auto-accept\" (default): accept to unblock CDP. \"reject\": dismiss the dialog. \"prompt\": return dialog text to caller without auto-handling.","enum":["auto-accept","reject","prompt"]},"overrideToken":{"type":"string","description":"Required when safe mode blocks dangerous submit/deploy actions."},"selector":{"type":"string","description":"CSS selector of the element to click (e.g. button.submit, #login-btn, [data-action=\"create\"])"}},"required":["selector"]}})j";
constexpr std::string_view kWriteFormRecord =
    R"j({"name":"corvane_write_form","description":"Write multiple controlled form fields with native click/type/blur/readback semantics and return per-field status, element metadata, and locator hints.","inputSchema":{"type":"object","properties":{"clearFirst":{"type":"boolean","description":"Default clear behavior for all fields (default false)"},"fields":{"type":"array","description":"List of fields to write in order.","items":{"type":"object","properties":{"clearFirst":{"type":"boolean","description":"Override clear behavior for this field"},"selector":{"type":"string","description":"CSS selector for the field"},"text":{"type":"string","description":"Text to type into the field"}},"required":["selector","text"]}},"stopOnError":{"type":"boolean","description":"Stop after first field failure (default false)"}},"required":["fields"]}})j";

// GET never parses its body, so even non-JSON text gets the full table with a wildcard CORS
// header.
TEST(ToolRegistryEndpoint, GetAnswersWholeTableInTypedForm) {
  Response r = Call("/api/mcp/tool-registry", "GET", "not json at all");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.get("Access-Control-Allow-Origin"), "*");
  const std::string ping =
      R"([{"name":"corvane_ping","description":"Test that the Corvane extension is reachable and alive.","inputSchema":{"type":"object","properties":{}}},)";
  // A prefix match on ping followed by a comma proves ping is the first record and that the list
  // continues after it.
  EXPECT_EQ(r.body.substr(0, ping.size()), ping);
  // The trailing comma proves the record is not the last one in the array.
  EXPECT_NE(r.body.find(std::string(kClickRecord) + ","), std::string::npos);
  EXPECT_NE(r.body.find(std::string(kWriteFormRecord) + ","), std::string::npos);
  EXPECT_NE(r.body.find(R"(of the \u003cselect\u003e element)"), std::string::npos);
  auto parsed = base::ParseJSON(r.body);
  ASSERT_TRUE(parsed.has_value());
  // The table has 29 records, and corvane_snapshot_diff is last. This matches the count and order
  // in the catalogue test.
  EXPECT_EQ(parsed->size(), 29u);
  EXPECT_EQ(parsed->back().at("name"), "corvane_snapshot_diff");
}

TEST(ToolRegistryEndpoint, LookupByName) {
  struct Case {
    std::string_view name, method, body;
    int status;
    std::string want;  // the whole body, or a prefix when it ends in "*"
  };
  // The key "Name" also finds a tool, so the field key is matched without regard to case, while
  // the value must match exactly with no case folding or trimming. A missing name gives 404, but a
  // body that cannot be read as an object with a text name gives 400. Extra keys are ignored.
  const Case cases[] = {
      {"click", "POST", R"({"name":"corvane_click"})", 200, std::string(kClickRecord) + "\n"},
      {"put like post", "PUT", R"({"name":"corvane_click","other":1})", 200,
       std::string(kClickRecord) + "\n"},
      {"delete like post", "DELETE", R"({"Name":"corvane_write_form"})", 200,
       std::string(kWriteFormRecord) + "\n"},
      {"upper case", "POST", R"({"name":"CORVANE_CLICK"})", 404, "{\"error\":\"tool not found\"}\n"},
      {"leading blank", "POST", R"({"name":" corvane_click"})", 404, "{\"error\":\"tool not found\"}\n"},
      {"no name", "POST", "{}", 404, "{\"error\":\"tool not found\"}\n"},
      {"empty body", "POST", "", 400, "{\"error\":*"},
      {"not an object", "POST", "[1]", 400, "{\"error\":*"},
      {"name not text", "POST", R"({"name":5})", 400, "{\"error\":*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Call("/api/mcp/tool-registry", std::string(c.method), std::string(c.body));
    EXPECT_EQ(r.status, c.status);
    // Only the opening of the error object is fixed. The two inequality checks rule out an empty
    // message and the generic "invalid request body" text, so each 400 here must carry a specific
    // parse message.
    if (c.want.ends_with('*')) {
      EXPECT_EQ(r.body.substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1)) << r.body;
      EXPECT_NE(r.body, "{\"error\":\"\"}\n");
      EXPECT_NE(r.body, "{\"error\":\"invalid request body\"}\n");
    } else {
      EXPECT_EQ(r.body, c.want);
    }
  }
}

// The route ignores both method and body, and the list is in the same order as the tool table.
TEST(ToolNamesEndpoint, SameNamesForAnyMethodAndBody) {
  const std::string want =
      R"(["corvane_ping","corvane_screenshot","corvane_navigate","corvane_navigate_back","corvane_navigate_forward",)"
      R"("corvane_wait_for_navigation","corvane_list_tabs","corvane_get_active_tab","corvane_evaluate","corvane_snapshot",)"
      R"("corvane_press_key","corvane_type_text","corvane_write_form","corvane_resolve_row_value_input","corvane_click",)"
      R"("corvane_hover","corvane_double_click","corvane_scroll","corvane_wait_for_element","corvane_set_device_metrics",)"
      R"("corvane_get_optimizer_metrics","corvane_create_slot","corvane_select_slot","corvane_list_slots",)"
      R"("corvane_select_option","corvane_handle_dialog","corvane_file_upload","corvane_drag_and_drop",)"
      R"("corvane_snapshot_diff"])"
      "\n";
  for (std::string_view method : {"GET", "POST", "PATCH"}) {
    SCOPED_TRACE(method);
    // "{broken" is not valid JSON, so a 200 here shows the body is never parsed.
    Response r = Call("/api/mcp/tool-names", std::string(method), "{broken");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, want);
  }
}

}  // namespace
}  // namespace corvane::bridge
