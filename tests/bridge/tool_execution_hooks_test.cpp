/*
 * Tests prepareToolExecution and normalizeToolError. prepareToolExecution turns a tool name and
 * the agent's arguments into parameters to send on, a result made locally, or an error.
 * normalizeToolError shortens error text. The prepare helper folds all three outcomes into one
 * comparable string, so a single table can list each tool's checks and messages. Local results
 * rely on PreparationState pointers to a SessionOptimizerRegistry or SnapshotBaselines. The tests
 * also check that the input JSON is left unchanged and that the session id is copied as given.
 */
#include "bridge/tool_execution_hooks.hpp"

#include <gtest/gtest.h>

#include "bridge/row_value_input.hpp"
#include "bridge/snapshot_diff.hpp"
#include "bridge/tool_optimizer.hpp"

namespace corvane::bridge {
namespace {

using base::Json;

// Shared tail of every URL-format error message in the table.
constexpr std::string_view kURLHelp =
    ". Provide a valid URL starting with http://, https://, about:, or chrome:.";

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// The prepared parameters, or the error text prefixed with "error: ".
std::string prepare(std::string_view tool, const Json& args, const std::string& session = "s1",
                    PreparationState state = {}) {
  // r holds either an error or a variant of PreparedParams and LocalResult.
  auto r = prepareToolExecution(state, tool, args, session);
  // The prefix lets a table row tell an error apart from parameter JSON.
  if (!r) return "error: " + r.error().message();
  // HTML escaping is off, so characters such as < or & in values stay literal in the expectations.
  if (const auto* p = std::get_if<PreparedParams>(&*r)) return *base::Write(p->params, {.escapeHTML = false});
  // Any outcome that is not PreparedParams is taken as the local result and given its own prefix.
  return "local: " + *base::Write(std::get<LocalResult>(*r).value, {.escapeHTML = false});
}

// Rows are grouped by tool and pin these choices. dialogPolicy becomes auto-accept unless it is
// exactly reject or prompt, and hover drops it. handle_dialog sets accept from a text action and
// ignores the accept sent, but keeps accept when action is not a text. file_upload defaults files
// to [] and names a failing element by its index. It rejects a leading blank, a relative path or a
// .. segment, while a trailing blank passes. Unknown tools, including the empty name, fail with
// Unknown tool.
TEST(PrepareToolExecution, ParametersAndMessages) {
  struct Case {
    std::string_view tool;
    // Argument text is kept as std::string so rows can build over-long values with repeat; the
    // loop asserts that it parses.
    std::string args;
    std::string want;  // compact JSON (keys ascending) or "error: <message>"
  };
  // sessionId is added for each tool listed except list_tabs, which drops everything. Extra keys
  // such as overrideToken, ownerKey or fieldGroup never pass, and ill-typed optional values are
  // dropped rather than rejected. navigate shows a missing or null url as <nil> and a number as
  // its text, rejects a leading blank, and checks the protocol. timeoutMs defaults to 10000 and is
  // capped at 30000, zero and negatives pass, and a numeric timeout wins over a text timeoutMs.
  // Required texts must not be blank.
  const Case cases[] = {
      {"corvane_ping", "{}", R"({"sessionId":"s1"})"},
      {"corvane_screenshot", R"({"ownerKey":"k"})", R"({"sessionId":"s1"})"},
      {"corvane_navigate_back", "{}", R"({"sessionId":"s1"})"},
      {"corvane_navigate_forward", "{}", R"({"sessionId":"s1"})"},
      {"corvane_get_active_tab", "{}", R"({"sessionId":"s1"})"},
      {"corvane_list_slots", "{}", R"({"sessionId":"s1"})"},
      {"corvane_list_tabs", R"({"x":1})", "{}"},
      // navigate: the argument as text, then the URL check
      {"corvane_navigate", R"({"url":"HTTPS://A.example/x"})",
       R"({"sessionId":"s1","url":"HTTPS://A.example/x"})"},
      {"corvane_navigate", R"({"url":"about:blank"})", R"({"sessionId":"s1","url":"about:blank"})"},
      {"corvane_navigate", "{}", "error: Invalid URL format: <nil>" + std::string(kURLHelp)},
      {"corvane_navigate", R"({"url":null})", "error: Invalid URL format: <nil>" + std::string(kURLHelp)},
      {"corvane_navigate", R"({"url":42})", "error: Invalid URL format: 42" + std::string(kURLHelp)},
      {"corvane_navigate", R"({"url":" https://a.example/"})",
       "error: Invalid URL format:  https://a.example/" + std::string(kURLHelp)},
      {"corvane_navigate", R"j({"url":"javascript:alert(1)"})j",
       "error: Unsupported URL protocol: javascript:. Use http://, https://, about:, or chrome: protocols."},
      {"corvane_navigate", R"({"url":""})",
       "error: url is required. Provide a non-empty string value for url."},
      // time-outs
      {"corvane_wait_for_navigation", "{}", R"({"sessionId":"s1","timeoutMs":10000})"},
      {"corvane_wait_for_navigation", R"({"timeoutMs":45000})", R"({"sessionId":"s1","timeoutMs":30000})"},
      {"corvane_wait_for_navigation", R"({"timeoutMs":-5})", R"({"sessionId":"s1","timeoutMs":-5})"},
      {"corvane_wait_for_navigation", R"({"timeoutMs":0})", R"({"sessionId":"s1","timeoutMs":0})"},
      {"corvane_wait_for_navigation", R"({"timeoutMs":"5000","timeout":2500})",
       R"({"sessionId":"s1","timeoutMs":2500})"},
      {"corvane_wait_for_navigation", R"({"timeoutMs":"5000"})", R"({"sessionId":"s1","timeoutMs":10000})"},
      {"corvane_wait_for_element", R"({"selector":"#w","timeout":500.5})",
       R"({"selector":"#w","sessionId":"s1","timeoutMs":500.5})"},
      {"corvane_wait_for_element", R"({"timeout":500})",
       "error: selector is required. Provide a non-empty string value for selector."},
      // evaluate
      {"corvane_evaluate", R"({"code":" 1+1 ","overrideToken":"t"})", R"({"code":" 1+1 ","sessionId":"s1"})"},
      {"corvane_evaluate", R"({"code":7})",
       "error: code is required. Provide a non-empty string value for code."},
      {"corvane_evaluate", R"({"code":")" + repeat('x', 65537) + R"("})",
       "error: code is too long (max 65536 characters). Shorten the code value."},
      // snapshot
      {"corvane_snapshot", R"({"maxTextLength":0})",
       "error: maxTextLength must be a finite number between 1 and 10000."},
      {"corvane_snapshot", R"({"maxElements":50001})",
       "error: maxElements must be a finite number between 1 and 50000."},
      {"corvane_snapshot", R"({"compact":false,"maxElements":40})", R"({"maxElements":40,"sessionId":"s1"})"},
      {"corvane_snapshot", R"({"compact":true,"maxElements":"40","maxTextLength":null})",
       R"({"compact":true,"sessionId":"s1"})"},
      {"corvane_snapshot", R"({"compact":"true"})", R"({"sessionId":"s1"})"},
      // press_key
      {"corvane_press_key", R"({"key":"Enter","modifiers":[]})",
       R"({"key":"Enter","modifiers":[],"sessionId":"s1"})"},
      {"corvane_press_key", R"({"key":"a","modifiers":"Shift"})", R"({"key":"a","sessionId":"s1"})"},
      {"corvane_press_key", R"({"key":"a","modifiers":null})", R"({"key":"a","sessionId":"s1"})"},
      {"corvane_press_key", R"({"key":"a","modifiers":["shift"]})",
       "error: Invalid modifier: shift. Valid modifiers are: Alt, Control, Meta, Shift."},
      {"corvane_press_key",
       R"({"key":"a","code":"KeyA","keyCode":65,"selector":"#q","modifiers":["Shift",3,"Alt"]})",
       R"({"code":"KeyA","key":"a","keyCode":65,"modifiers":["Shift","Alt"],"selector":"#q","sessionId":"s1"})"},
      {"corvane_press_key", R"({"key":")" + repeat('k', 33) + R"("})",
       "error: key is too long (max 32 characters). Shorten the key value."},
      {"corvane_press_key", R"({"key":"a","keyCode":255})",
       "error: keyCode must be a finite number between 0 and 254."},
      {"corvane_press_key", R"({"key":"a","code":"  "})",
       "error: code is required. Provide a non-empty string value for code."},
      // type_text and write_form
      {"corvane_type_text", R"({"selector":"#a","text":" hi ","clearFirst":false,"fieldGroup":"g"})",
       R"({"clearFirst":false,"selector":"#a","sessionId":"s1","text":" hi "})"},
      {"corvane_type_text", R"({"selector":"#a","clearFirst":"yes"})",
       "error: text is required. Provide a non-empty string value for text."},
      {"corvane_write_form", "{}", "error: fields is required. Provide a non-empty array value for fields."},
      {"corvane_write_form", R"({"fields":null,"stopOnError":true,"clearFirst":"yes"})",
       R"({"fields":null,"sessionId":"s1","stopOnError":true})"},
      {"corvane_write_form", R"({"fields":[{"selector":"#a","text":"x"}],"clearFirst":true})",
       R"({"clearFirst":true,"fields":[{"selector":"#a","text":"x"}],"sessionId":"s1"})"},
      {"corvane_resolve_row_value_input", R"({"rowSelector":"tr"})",
       "error: keyText is required. Provide a non-empty string value for keyText."},
      // click family
      {"corvane_click", R"({"selector":"#b","dialogPolicy":"Reject"})",
       R"({"dialogPolicy":"auto-accept","selector":"#b","sessionId":"s1"})"},
      {"corvane_click", R"({"selector":"#b","dialogPolicy":"prompt","overrideToken":"t"})",
       R"({"dialogPolicy":"prompt","selector":"#b","sessionId":"s1"})"},
      {"corvane_click", R"({"selector":"#b","dialogPolicy":1})",
       R"({"dialogPolicy":"auto-accept","selector":"#b","sessionId":"s1"})"},
      {"corvane_click", R"({"selector":")" + repeat('s', 513) + R"("})",
       "error: selector is too long (max 512 characters). Shorten the selector value."},
      {"corvane_double_click", R"({"selector":"#b","dialogPolicy":"reject"})",
       R"({"dialogPolicy":"reject","selector":"#b","sessionId":"s1"})"},
      {"corvane_hover", R"({"selector":"#h","dialogPolicy":"reject"})",
       R"({"selector":"#h","sessionId":"s1"})"},
      // scroll
      {"corvane_scroll", "{}", R"({"sessionId":"s1","x":0,"y":0})"},
      {"corvane_scroll", R"({"y":16385})", "error: y must be a finite number between -16384 and 16384."},
      {"corvane_scroll", R"({"x":"10","y":-16384,"selector":"#s"})",
       R"({"selector":"#s","sessionId":"s1","x":0,"y":-16384})"},
      // device metrics
      {"corvane_set_device_metrics", "{}", R"({"mobile":true,"sessionId":"s1"})"},
      {"corvane_set_device_metrics", R"({"deviceScaleFactor":0.05})",
       "error: deviceScaleFactor must be a finite number between 0.1 and 10."},
      {"corvane_set_device_metrics",
       R"({"width":390,"height":844,"deviceScaleFactor":2.5,"mobile":false,"reset":true})",
       R"({"deviceScaleFactor":2.5,"height":844,"mobile":false,"reset":true,"sessionId":"s1","width":390})"},
      {"corvane_set_device_metrics", R"({"width":0})",
       "error: width must be a finite number between 1 and 16384."},
      // slots
      {"corvane_create_slot", R"({"slotName":" work "})", R"({"sessionId":"s1","slotName":" work "})"},
      {"corvane_select_slot", R"({"slotName":")" + repeat('n', 51) + R"("})",
       "error: slotName is too long (max 50 characters). Shorten the slotName value."},
      // select_option
      {"corvane_select_option", R"({"selector":"#s","value":""})",
       "error: value is required. Provide a non-empty string value for value."},
      {"corvane_select_option", R"({"selector":"#s","label":"L","index":2,"value":5})",
       R"({"index":2,"label":"L","selector":"#s","sessionId":"s1"})"},
      {"corvane_select_option", R"({"selector":"#s","index":10001})",
       "error: index must be a finite number between 0 and 10000."},
      // handle_dialog
      {"corvane_handle_dialog", "{}", R"({"accept":true,"sessionId":"s1"})"},
      {"corvane_handle_dialog", R"({"action":"reject","accept":true})",
       R"({"accept":false,"sessionId":"s1"})"},
      {"corvane_handle_dialog", R"({"action":"prompt","accept":false,"promptText":"x"})",
       R"({"accept":true,"promptText":"x","sessionId":"s1"})"},
      {"corvane_handle_dialog", R"({"accept":false})", R"({"accept":false,"sessionId":"s1"})"},
      {"corvane_handle_dialog", R"({"action":5,"accept":false})", R"({"accept":false,"sessionId":"s1"})"},
      {"corvane_handle_dialog", R"({"action":""})",
       "error: action is required. Provide a non-empty string value for action."},
      {"corvane_handle_dialog", R"({"action":"Accept"})",
       "error: action must be one of: accept, reject, prompt."},
      {"corvane_handle_dialog", R"({"promptText":" "})",
       "error: promptText is required. Provide a non-empty string value for promptText."},
      // file_upload
      {"corvane_file_upload", R"({"selector":"#f"})", R"({"files":[],"selector":"#f","sessionId":"s1"})"},
      {"corvane_file_upload", R"({"selector":"#f","files":["/a",3]})",
       "error: files[1] is required. Provide a non-empty string value for files[1]."},
      {"corvane_file_upload", R"({"selector":"#f","filePaths":null,"files":"/a"})",
       R"({"files":[],"selector":"#f","sessionId":"s1"})"},
      {"corvane_file_upload", R"({"selector":"#f","files":"relative.txt"})",
       "error: files must be an absolute file path."},
      {"corvane_file_upload", R"({"selector":"#f","filePaths":["/ok","C:\\x\\..\\y"]})",
       "error: filePaths[1] contains path traversal (..)."},
      {"corvane_file_upload", R"({"selector":"#f","filePaths":""})",
       "error: filePaths is required. Provide a non-empty string value for filePaths."},
      {"corvane_file_upload", R"({"selector":"#f","files":["/a"," C:\\b"]})",
       "error: files[1] must be an absolute file path."},
      {"corvane_file_upload", R"({"selector":"#f","files":["/a ","C:\\b"]})",
       R"({"files":["/a ","C:\\b"],"selector":"#f","sessionId":"s1"})"},
      {"corvane_file_upload", R"({"selector":"#f","files":{"a":"/x"}})",
       R"({"files":[],"selector":"#f","sessionId":"s1"})"},
      // drag_and_drop
      {"corvane_drag_and_drop", R"({"sourceSelector":"#a","targetSelector":"#b","dataItems":null})",
       R"({"dataItems":null,"sessionId":"s1","sourceSelector":"#a","targetSelector":"#b"})"},
      {"corvane_drag_and_drop", R"({"sourceSelector":"#a","targetSelector":"#b"})",
       R"({"sessionId":"s1","sourceSelector":"#a","targetSelector":"#b"})"},
      {"corvane_drag_and_drop", R"({"sourceSelector":"#a"})",
       "error: targetSelector is required. Provide a non-empty string value for targetSelector."},
      // outside the table
      {"corvane_nope", "{}", "error: Unknown tool: corvane_nope"},
      {"", "{}", "error: Unknown tool: "},
  };
  // Each row is parsed, prepared with the default session s1 and an empty PreparationState, and
  // compared once more after preparation.
  for (const auto& c : cases) {
    // The trace is cut to 120 characters because some rows hold values over 65536 characters long.
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.substr(0, 120));
    auto args = base::ParseJSON(c.args);
    ASSERT_TRUE(args.has_value());
    // A copy taken before preparing, for the comparison below.
    const Json before = *args;
    EXPECT_EQ(prepare(c.tool, *args), c.want);
    EXPECT_EQ(*args, before);  // the arguments stay as the agent sent them
  }
}

TEST(PrepareToolExecution, SessionIdAndAbsentArguments) {
  // Json() is null rather than an object, yet null arguments still get sessionId, and an empty
  // session id is kept as it is.
  EXPECT_EQ(prepare("corvane_ping", Json(), ""), R"({"sessionId":""})");
  // Blanks around the session id are kept, and scroll still adds its x and y defaults when there
  // are no arguments.
  EXPECT_EQ(prepare("corvane_scroll", Json(), " s "), R"({"sessionId":" s ","x":0,"y":0})");
  // Required arguments are still enforced when no arguments were sent at all.
  EXPECT_EQ(prepare("corvane_click", Json()),
            "error: selector is required. Provide a non-empty string value for selector.");
}

TEST(PrepareToolExecution, NumbersArePassedAsDoubles) {
  // Integers from an exact reader are passed on as JSON numbers of double kind all the same.
  auto args = base::ParseJSONExact(R"({"timeoutMs":45000,"selector":"#w"})");
  ASSERT_TRUE(args.has_value());
  // The default state is enough here, as wait_for_element uses neither registry nor baselines.
  auto r = prepareToolExecution({}, "corvane_wait_for_element", *args, "s1");
  ASSERT_TRUE(r.has_value());
  const Json& p = std::get<PreparedParams>(*r).params;
  // The prepared timeout is a float even though the exact reader produced an integer.
  EXPECT_TRUE(p["timeoutMs"].is_number_float());
  // The scroll defaults for x and y, which no reader produced, are doubles too.
  auto scroll = prepareToolExecution({}, "corvane_scroll", Json::object(), "s1");
  EXPECT_TRUE(std::get<PreparedParams>(*scroll).params["x"].is_number_float());
}

// resolve_row_value_input turns its selectors into a generated code parameter; these cases show
// which selector values reach BuildRowValueInputResolverCode.
TEST(PrepareToolExecution, RowValueProgramFromLenientSelectors) {
  struct Case {
    std::string name, args, row, key, value;
  };
  // A blank, over-long or non-text selector is passed as empty. Otherwise selectors are passed
  // untrimmed, and keyText is passed untrimmed as well.
  const Case cases[] = {
      {"blank row selector is absent", R"({"keyText":"DATABASE_URL","rowSelector":"  "})", "", "", ""},
      {"over-long selector is absent",
       R"({"keyText":"K","keySelector":")" + repeat('k', 513) + R"(","valueSelector":"input"})", "", "",
       "input"},
      {"selectors as sent", R"({"keyText":" K ","rowSelector":" tr ","keySelector":"th","valueSelector":7})",
       " tr ", "th", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = base::ParseJSON(c.args);
    ASSERT_TRUE(args.has_value());
    auto r = prepareToolExecution({}, "corvane_resolve_row_value_input", *args, "s1");
    // Prints the error message if preparation fails, since no row here should fail.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const Json& p = std::get<PreparedParams>(*r).params;
    // The expected code comes from the same builder, so the test checks only which inputs prepare
    // hands it, not the generated text.
    Json want = {{"code", BuildRowValueInputResolverCode((*args)["keyText"].get<std::string>(), c.row, c.key,
                                                         c.value)},
                 {"sessionId", "s1"}};
    // The parameters hold just code and sessionId; keyText and the selectors themselves are not
    // passed along.
    EXPECT_EQ(p, want);
  }
}

TEST(PrepareToolExecution, OptimizerMetricsLocalResult) {
  SessionOptimizerRegistry registry;
  // Only the registry pointer is set; the metrics tool needs nothing else from the state.
  PreparationState state{.optimizerRegistry = &registry};
  // With an empty session id a fixed message comes back, and the size check below shows the
  // registry stays empty.
  EXPECT_EQ(
      prepare("corvane_get_optimizer_metrics", Json::object(), "", state),
      R"(local: {"metrics":{"message":"Per-session optimizer metrics available when session tracking is wired."},"success":true})");
  EXPECT_EQ(registry.sizeForTest(), 0u);
  // A non-empty session creates its optimizer on first request, so every counter is zero and the
  // registry grows to one.
  EXPECT_EQ(
      prepare("corvane_get_optimizer_metrics", Json::object(), "s1", state),
      R"(local: {"metrics":{"evaluateCount":0,"screenshotCount":0,"snapshotCount":0,"suppressedCount":0,"tokensSaved":0,"totalCalls":0},"success":true})");
  EXPECT_EQ(registry.sizeForTest(), 1u);
}

TEST(PrepareToolExecution, SnapshotDiffLocalResult) {
  SnapshotBaselines baselines;
  PreparationState state{.snapshotBaselines = &baselines};
  // The same page serves as before and after, so the diff reports no change.
  const Json page = Json::parse(R"({"url":"https://a.example/","title":"A"})");

  // Without an after object the tool fails with this message, whatever the stored baselines hold.
  EXPECT_EQ(prepare("corvane_snapshot_diff", Json::object(), "s1", state),
            R"(error: "after" snapshot is required and must be an object.)");
  // With only after given and nothing stored yet for s1, there is nothing to diff against.
  EXPECT_EQ(
      prepare("corvane_snapshot_diff", Json{{"after", page}}, "s1", state),
      "error: No \"before\" snapshot provided and no stored snapshot found for this session. Take a snapshot "
      "first or provide both before and after.");

  // Given both, the answer is the diff record in its declared field order, and "after" is stored.
  std::string got = prepare("corvane_snapshot_diff", Json{{"before", page}, {"after", page}}, "s1", state);
  // Only the start is compared, so the rest of the diff record is not fixed by this test.
  EXPECT_TRUE(got.starts_with(R"(local: {"success":true,"noChanges":true,"summary":"No changes detected.",)"))
      << got;
  // ASSERT so the dereference on the next line runs only when a baseline was stored.
  ASSERT_NE(baselines.getStoredSnapshotBaseline("s1"), nullptr);
  EXPECT_EQ(*baselines.getStoredSnapshotBaseline("s1"), page);

  // An after that is an object with a numeric url fails with a message of its own, even though a
  // baseline for s1 is now stored.
  got = prepare("corvane_snapshot_diff", Json{{"after", {{"url", 5}}}}, "s1", state);
  EXPECT_EQ(got, "error: after snapshot is missing or invalid");
}

TEST(NormalizeToolError, TrimsStackLinesAndLength) {
  struct Case {
    std::string name, in, want;
  };
  std::string accents;
  // Each two-byte character adds 2 to the byte length, giving 600 bytes for 300 characters.
  for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";  // 600 bytes
  // Lines whose trimmed start is at followed by a blank are dropped. The whole text is trimmed at
  // both ends, while kept lines keep their inner blanks, and empty lines survive. Text over 500
  // bytes is cut to 497 bytes plus three dots, counted in bytes, so the accented text is cut at
  // byte 497 whatever character boundary lies there.
  const Case cases[] = {
      {"stack lines dropped", "boom: failed\n    at foo (x.js:1:2)\n    at bar (y.js:3:4)", "boom: failed"},
      {"only a stack line", "at foo (x.js:1)", ""},
      {"blank", " \n\t ", ""},
      {"kept lines stay untrimmed", "  one  \n  at x\n  two\n", "one  \n  two"},
      {"empty lines kept", "first\n\nsecond  \n at x", "first\n\nsecond"},
      {"at without a blank is kept", "attach\nat", "attach\nat"},
      {"500 bytes unchanged", repeat('a', 500), repeat('a', 500)},
      {"600 bytes cut", repeat('a', 600), repeat('a', 497) + "..."},
      {"cut counts bytes", accents, accents.substr(0, 497) + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalizeToolError(c.in), c.want);
  }
}

}  // namespace
}  // namespace corvane::bridge
