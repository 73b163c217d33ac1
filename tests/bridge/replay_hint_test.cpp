/*
 * Pins the replay hint builder, which turns an action name, its arguments and an optional result
 * into a versioned list of move, click, navigate, key, focus and type events. The endpoint table
 * drives the build-hint route through its handler. It covers each supported action, the cleaning
 * of selectors, URLs, keys and input types, and the 400 answer for malformed args or result.
 * Direct calls then check that typed text appears only as a masked length, and pin the
 * typing-duration curve.
 */
#include "bridge/replay_hint.hpp"

#include <gtest/gtest.h>

#include "bridge/http.hpp"

namespace corvane::bridge {
namespace {

// Finds the route by exact path in ApiRoutes and calls its handler with a hand-built POST request,
// so no server runs. If the route is absent, the test is marked failed and an empty Response is
// returned.
Response postBuildHint(std::string body) {
  for (const auto& r : ApiRoutes()) {
    if (r.path != "/api/replay/build-hint") continue;
    Request req;
    req.method = "POST";
    req.path = req.target = "/api/replay/build-hint";
    req.body = std::move(body);
    return r.handler(req);
  }
  ADD_FAILURE() << "no build-hint route";
  return {};
}

std::string stars(std::size_t n) { return std::string(n, '*'); }

// Navigation keeps the scheme, the host with its case and port, and the percent-decoded path,
// dropping user information, query and fragment. It never adds a target. It falls back to
// result.tabUrl when args.url is not a text, and omits path when the URL has no host. A key press
// trims the key and keeps only text modifiers, untrimmed; the 20-letter one is cut to 16.
TEST(ReplayBuildHint, Endpoint) {
  struct Case {
    std::string_view name;
    std::string body;
    int status;
    std::string want;  // without the line feed
  };
  // The selector is trimmed, as " #save " shows, and then goes on every event of the gesture. A
  // blank selector leaves target off every event.
  const std::string sel = R"("target":{"selector":"#save"})";
  // Timings per action: a click is a 180 ms move plus a 120 ms single click, and a double click
  // makes the click 160 ms with two clicks. A hover is one 300 ms move, navigation one 300 ms
  // event and a key press 90 ms. Typing is a 100 ms focus plus a type event timed from the text
  // length. That length counts bytes, so é is 2, and hello's 5 gives 225 ms.
  const Case cases[] = {
      {"click", R"({"action":"corvane_click","args":{"selector":" #save "}})", 200,
       R"({"hint":{"events":[{"durationMs":180,"kind":"move",)" + sel +
           R"(},{"clicks":1,"durationMs":120,"kind":"click",)" + sel + R"(}],"version":1}})"},
      {"click without selector", R"({"action":"corvane_click","args":{"selector":"   "}})", 200,
       R"({"hint":{"events":[{"durationMs":180,"kind":"move"},{"clicks":1,"durationMs":120,"kind":"click"}],"version":1}})"},
      {"double click", R"({"action":"corvane_double_click","args":{"selector":"#save"}})", 200,
       R"({"hint":{"events":[{"durationMs":180,"kind":"move",)" + sel +
           R"(},{"clicks":2,"durationMs":160,"kind":"click",)" + sel + R"(}],"version":1}})"},
      {"hover", R"({"action":"corvane_hover","args":{"selector":"#save","text":"x"}})", 200,
       R"({"hint":{"events":[{"durationMs":300,"kind":"move",)" + sel + R"(}],"version":1}})"},
      {"navigate keeps no query, fragment or user; no target",
       R"({"action":"corvane_navigate","args":{"url":"https://u:p@Example.com:8443/a%20b/c?token=1#top","selector":"#x"}})",
       200,
       R"({"hint":{"events":[{"durationMs":300,"kind":"navigate","path":"https://Example.com:8443/a b/c"}],"version":1}})"},
      {"navigate falls back to the result's tab URL",
       R"({"action":"corvane_navigate","args":{"url":5},"result":{"tabUrl":"https://example.org/y"}})", 200,
       R"({"hint":{"events":[{"durationMs":300,"kind":"navigate","path":"https://example.org/y"}],"version":1}})"},
      {"navigate without a host", R"({"action":"corvane_navigate","args":{"url":"about:blank"}})", 200,
       R"({"hint":{"events":[{"durationMs":300,"kind":"navigate"}],"version":1}})"},
      {"press key",
       R"({"action":"corvane_press_key","args":{"key":"  Enter ","modifiers":["Control",5,"","ABCDEFGHIJKLMNOPQRST"]}})",
       200,
       R"({"hint":{"events":[{"durationMs":90,"key":"Enter","kind":"key","modifiers":["Control","","ABCDEFGHIJKLMNOP"]}],"version":1}})"},
      {"press key, modifiers not a list",
       R"({"action":"corvane_press_key","args":{"key":"a","modifiers":"Shift"}})", 200,
       R"({"hint":{"events":[{"durationMs":90,"key":"a","kind":"key"}],"version":1}})"},
      {"type text masks the text",
       R"({"action":"corvane_type_text","args":{"text":"hello","inputType":"insertText"}})", 200,
       R"({"hint":{"events":[{"durationMs":100,"kind":"focus"},{"durationMs":225,"inputType":"insertText","kind":"type",)"
       R"("text":{"length":5,"mode":"masked","preview":"*****"}}],"version":1}})"},
      {"result's input type wins",
       R"({"action":"corvane_type_text","args":{"selector":"#save","text":"é","inputType":"insertText"},"result":{"inputType":"insertFromPaste"}})",
       200,
       R"({"hint":{"events":[{"durationMs":100,"kind":"focus",)" + sel +
           R"(},{"durationMs":120,"inputType":"insertFromPaste","kind":"type",)" + sel +
           R"(,"text":{"length":2,"mode":"masked","preview":"**"}}],"version":1}})"},
      {"empty result input type leaves the argument's",
       R"({"action":"corvane_type_text","args":{"text":"ab","inputType":"insertText"},"result":{"inputType":""}})",
       200,
       R"({"hint":{"events":[{"durationMs":100,"kind":"focus"},{"durationMs":120,"inputType":"insertText","kind":"type",)"
       R"("text":{"length":2,"mode":"masked","preview":"**"}}],"version":1}})"},
      {"blank result input type wins and is dropped",
       R"({"action":"corvane_type_text","args":{"inputType":"insertText"},"result":{"inputType":"  "}})", 200,
       R"({"hint":{"events":[{"durationMs":100,"kind":"focus"},{"durationMs":120,"kind":"type",)"
       R"("text":{"length":0,"mode":"masked","preview":""}}],"version":1}})"},
      {"long text", R"({"action":"corvane_type_text","args":{"text":")" + std::string(100, 'a') + R"("}})",
       200,
       R"({"hint":{"events":[{"durationMs":100,"kind":"focus"},{"durationMs":3000,"kind":"type",)"
       R"("text":{"length":100,"mode":"masked","preview":")" +
           stars(32) + R"("}}],"version":1}})"},
      {"no gestures", R"({"action":"corvane_snapshot","args":{"selector":"#a"}})", 200, R"({"hint":null})"},
      {"names are exact", R"({"action":" corvane_click"})", 200, R"({"hint":null})"},
      {"names are case-sensitive", R"({"action":"Corvane_Click"})", 200, R"({"hint":null})"},
      {"null args count as empty", R"({"action":"corvane_hover","args":null,"result":null})", 200,
       R"({"hint":{"events":[{"durationMs":300,"kind":"move"}],"version":1}})"},
      {"args as a list", R"({"action":"corvane_click","args":[]})", 400,
       R"({"error":"invalid request body"})"},
      {"result as a text", R"({"action":"corvane_click","result":"ok"})", 400,
       R"({"error":"invalid request body"})"},
  };
  // A non-empty result.inputType overrides the argument's, even when blank, in which case it is
  // dropped after trimming; an empty one leaves the argument's. Action names match exactly and
  // case-sensitively. Actions without a gesture give hint null. Null args and result count as
  // empty, while list args or a text result get 400.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = postBuildHint(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want + "\n");
  }
}

// The same text sits in both text and value, and the serialized hint must contain no part of it.
// So neither field may reach any event.
TEST(ReplayBuildHint, TypedTextNeverLeaks) {
  base::Json args{{"text", "hunter2-secret"}, {"selector", "#pw"}, {"value", "hunter2-secret"}};
  auto hint = BuildReplayHint("corvane_type_text", args, std::nullopt);
  ASSERT_TRUE(hint);
  auto text = base::Write(*hint);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("hunter2"), std::string::npos) << *text;
}

TEST(ReplayBuildHint, TypingDuration) {
  struct Case {
    std::int64_t n, want;
  };
  // The values fit 45 ms per character clamped to 120..3000: 3 gives 135 and 66 gives 2970, while
  // 67 would be 3015 and is capped. Negative and small counts stay at 120, and a count near 2^62
  // still gives 3000.
  const Case cases[] = {{-1, 120}, {0, 120}, {2, 120}, {3, 135}, {66, 2970}, {67, 3000}, {1LL << 62, 3000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(replayEventDurationMs(c.n), c.want);
  }
}

}  // namespace
}  // namespace corvane::bridge
