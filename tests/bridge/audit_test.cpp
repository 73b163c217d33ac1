#include "bridge/audit.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <tuple>
#include <vector>

#include "bridge/audit_journal.hpp"
#include "bridge/audit_sanitizer.hpp"
#include "bridge/http.hpp"
#include "bridge/replay_hint.hpp"
#include "bridge/tool_execution_hooks.hpp"
#include "bridge/validation.hpp"
#include "support/portable.hpp"

namespace corvane::bridge {
namespace {

namespace fs = std::filesystem;

base::Json J(std::string_view text) { return *base::ParseJSON(text); }
std::string W(const base::Json& v) { return *base::Write(v); }

Response Post(std::string_view path, std::string body) {
  for (const auto& r : ApiRoutes()) {
    if (r.path == path) return r.handler(Request{.method = "POST", .body = std::move(body)});
  }
  ADD_FAILURE() << "no route " << path;
  return {};
}

TEST(Audit, MaskStateValue) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"null", "null"},
      {"true", "true"},
      {"-2.5", "-2.5"},
      {R"("")", R"("[MASKED length=0]")"},
      {R"("h\u00e9")", R"("[MASKED length=3]")"},
      {R"({"a":"xy","b":[1,"abc",null,{"c":false}]})",
       R"({"a":"[MASKED length=2]","b":[1,"[MASKED length=3]",null,{"c":false}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(W(MaskStateValue(J(c.in))), c.want);
  }
}

TEST(Audit, SanitizeAuditError) {
  struct Case {
    std::string_view name, action, in, want;
  };
  const Case cases[] = {
      {"empty stays empty", "corvane_get_cookies", "", ""},
      {"any cookie tool error", "corvane_get_cookies", "boom", "Cookie retrieval failed (details redacted)."},
      {"set-cookie keeps its label and loses its line", "corvane_click",
       "failed\nSet-Cookie: sid=abc; Path=/\nnext line", "failed\nSet-Cookie: [MASKED]\nnext line"},
      {"set-cookie with equals and spaces", "corvane_click", "SET-COOKIE =  a=b", "SET-COOKIE =  [MASKED]"},
      {"cookieHeader stops at a blank, comma or semicolon", "corvane_navigate",
       "cookieHeader=abc def, COOKIEHEADER : x1,y; cookieheader:z;w",
       "cookieHeader=[MASKED] def, cookieHeader=[MASKED],y; cookieHeader=[MASKED];w"},
      {"other text stays", "corvane_click", "element not found", "element not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SanitizeAuditError(c.action, c.in), c.want);
  }
}

AuditCall Call(std::string tool, std::string_view args, std::optional<std::string> result = std::nullopt,
               std::optional<std::string> error = std::nullopt) {
  return AuditCall{std::move(tool),
                   args.empty() ? base::Json() : J(args),
                   std::move(result),
                   std::move(error),
                   42,
                   "0123456789abcdef0123456789abcdef",
                   "sse"};
}

// The raw entry of a finished call by its eleven keys: the arguments (an object), of the result only what
// reads as a JSON object, the page URL sanitised, and the error naming that URL as the entry keeps it.
base::Json RawEntryOf(const AuditCall& call, base::SystemTime at) {
  const base::Json args = call.arguments.is_object() ? call.arguments : base::Json::object();
  std::optional<base::Json> result;
  if (call.result) {
    if (auto parsed = base::ParseJSON(*call.result); parsed && parsed->is_object())
      result = std::move(*parsed);
  }
  const base::Json resultValue = result ? *result : base::Json(nullptr);
  base::Json hint = nullptr;
  if (auto built = BuildReplayHint(call.toolName, args, result)) {
    if (auto text = base::Write(*built)) hint = *text;
  }
  const std::string page = extractAuditURL(call.toolName, args, resultValue);
  const std::string url = SanitizeAuditURL(page);
  std::string error = call.error.value_or("");
  auto keep = [&error](const std::string& named, const std::string& kept) {
    if (named.empty()) return;
    for (auto i = error.find(named); i != std::string::npos; i = error.find(named, i + kept.size()))
      error.replace(i, named.size(), kept);
  };
  keep(page, url);
  // A navigate's "url" that is not a text is named by its JSON text, every URL in which is kept sanitised.
  if (const auto u = args.find("url");
      call.toolName == "corvane_navigate" && u != args.end() && (u->is_array() || u->is_object()))
    keep(*base::Write(*u, {.escapeHTML = false}),
         *base::Write(SanitizeAuditURLsIn(*u), {.escapeHTML = false}));
  return base::Json{{"source", call.source},
                    {"sessionId", call.sessionID},
                    {"action", call.toolName},
                    {"status", call.error ? "error" : "ok"},
                    {"durationMs", call.durationMs},
                    {"args", args},
                    {"result", resultValue},
                    {"error", error},
                    {"tabUrl", url},
                    {"replayHint", hint},
                    {"timestamp", base::FormatRFC3339Nano(at)}};
}

// The journal entry of a call, as the journal hook builds it.
base::Json Entry(const AuditCall& call) {
  return buildAuditEntry(call, base::ParseRFC3339("2024-05-01T10:20:30.5Z")->time);
}

TEST(Audit, EntriesOfCalls) {
  const std::string url = "https://ex.com/p?q=1&AuthToken=abc#frag";
  base::Json nav = Entry(Call("corvane_navigate", R"({"url":")" + url + R"("})", R"({"success":true})"));
  EXPECT_EQ(nav["url"], "https://ex.com/p?q=1#frag");
  EXPECT_EQ(nav["keyChanged"], "url");
  EXPECT_EQ(W(nav["newState"]), R"({"url":"[MASKED length=)" + std::to_string(url.size()) + R"(]"})");
  EXPECT_EQ(nav["status"], "ok");
  EXPECT_EQ(nav["durationMs"], 42);
  EXPECT_EQ(nav["source"], "sse");
  EXPECT_EQ(nav["timestamp"], "2024-05-01T10:20:30.5Z");
  EXPECT_EQ(nav["error"], "");
  EXPECT_EQ(nav["oldState"], "[MASKED unavailable]");
  ASSERT_TRUE(nav["replayHint"].is_string());
  EXPECT_EQ(J(nav["replayHint"].get<std::string>())["events"][0]["path"], "https://ex.com/p");
  EXPECT_FALSE(nav.contains("visualCheckpoints"));
  EXPECT_FALSE(nav.contains("postActionVerification"));

  base::Json typed =
      Entry(Call("corvane_type_text", R"({"selector":"#q","text":"hello"})", R"({"success":true})"));
  EXPECT_EQ(W(typed["newState"]), R"({"selector":"#q","text":"[MASKED length=5]"})");
  EXPECT_EQ(typed["keyChanged"], "#q");
  EXPECT_EQ(typed["url"], "") << "the raw entry's tabUrl is always a text";

  struct Cookie {
    std::string_view args, keyChanged, newState;
  };
  const Cookie cookies[] = {
      {"", "cookies:*", R"({"cookieCount":null,"cookieHeader":"[MASKED]","domain":"*"})"},
      {R"({"domain":""})", "cookies:", R"({"cookieCount":null,"cookieHeader":"[MASKED]","domain":""})"},
      {R"({"domain":7})", "cookies:*", R"({"cookieCount":null,"cookieHeader":"[MASKED]","domain":"*"})"},
  };
  for (const auto& c : cookies) {
    SCOPED_TRACE(c.args);
    base::Json e = Entry(Call("corvane_get_cookies", c.args, std::nullopt, "cookieHeader=secret"));
    EXPECT_EQ(e["status"], "error");
    EXPECT_EQ(e["error"], "Cookie retrieval failed (details redacted).");
    EXPECT_EQ(e["keyChanged"], c.keyChanged);
    EXPECT_EQ(W(e["newState"]), c.newState);
  }

  const std::int64_t before = base::NowUnixMillis();
  base::Json shot =
      Entry(Call("corvane_screenshot", "{}", R"({"success":true,"tabUrl":"","url":"https://x"})"));
  const std::int64_t after = base::NowUnixMillis();
  std::string id = shot["screenshotId"];
  ASSERT_TRUE(id.starts_with("shot-")) << id;
  std::int64_t ms = std::stoll(id.substr(5));
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  EXPECT_EQ(shot["url"], "") << "an empty tabUrl wins over the result's url";
  EXPECT_TRUE(shot["newState"].is_null()) << "no arguments";
  EXPECT_EQ(Entry(Call("corvane_screenshot", "", R"({"screenshotId":""})"))["screenshotId"], "");

  // A result that is not an object counts as none; the call's own arguments are masked whole.
  base::Json click = Entry(Call("corvane_click", R"({"selector":"#b","n":2})", "[1,2]"));
  EXPECT_EQ(W(click["newState"]), R"({"n":2,"selector":"[MASKED length=2]"})");
  EXPECT_TRUE(click["screenshotId"].is_null());
  EXPECT_EQ(J(click["replayHint"].get<std::string>())["events"].size(), 2u);
  EXPECT_TRUE(Entry(Call("corvane_snapshot", "{}"))["replayHint"].is_null());
}

// A call's error that names the call's own URL names it as the entry's "url" does, wherever it stands in
// the text; other texts and URLs that need nothing keep their bytes.
TEST(Audit, TheErrorNamesTheCallsURLSanitised) {
  const std::string refusedURL = "h.example/p?token=SECRET&x=1#access_token=S2";
  auto refusal = ValidateURLArg(refusedURL);
  ASSERT_FALSE(refusal) << "a URL without a scheme is refused";
  struct Case {
    std::string name, tool, args;
    std::optional<std::string> result;
    std::string error, wantError, wantURL;
  };
  std::vector<Case> cases = {
      {"a refused navigate", "corvane_navigate", R"({"url":")" + refusedURL + R"("})", std::nullopt,
       refusal.error().message(),
       "Invalid URL format: h.example/p?x=1. Provide a valid URL starting with http://, https://, about:, or "
       "chrome:.",
       "h.example/p?x=1"},
      {"twice in an extension's error", "corvane_navigate", R"({"url":"https://u:pw@h.example/?key=1"})",
       std::nullopt, "cannot open https://u:pw@h.example/?key=1 (https://u:pw@h.example/?key=1)",
       "cannot open https://u@h.example/ (https://u@h.example/)", "https://u@h.example/"},
      {"the page URL of another tool", "corvane_click", R"({"selector":"#go"})",
       R"({"tabUrl":"https://h.example/#token=t"})", "click failed on https://h.example/#token=t",
       "click failed on https://h.example/", "https://h.example/"},
      {"a URL that needs nothing", "corvane_navigate", R"({"url":"https://h.example/?q=1"})", std::nullopt,
       "timed out at https://h.example/?q=1", "timed out at https://h.example/?q=1",
       "https://h.example/?q=1"},
      {"another URL is not the call's", "corvane_navigate", R"({"url":"https://h.example/?token=1"})",
       std::nullopt, "redirected to https://o.example/?token=2", "redirected to https://o.example/?token=2",
       "https://h.example/"},
  };
  // A "url" that is not a text is refused with its JSON text, every URL in which the journal keeps sanitised.
  for (const auto& [name, url, kept] : {
           std::tuple{"a refused list", R"(["https://u:hunter3@example.com/?token=abc"])",
                      R"(["https://u@example.com/"])"},
           std::tuple{"a refused object", R"({"href":"https:/u:hunter3@example.com/#key=1","n":1})",
                      R"({"href":"https:/u@example.com/","n":1})"},
       }) {
    const base::Json value = J(url);
    auto refused = ValidateURLArg(urlArgText(&value));
    ASSERT_FALSE(refused) << url;
    cases.push_back({name, "corvane_navigate", std::string(R"({"url":)") + url + "}", std::nullopt,
                     refused.error().message(),
                     std::string("Invalid URL format: ") + kept +
                         ". Provide a valid URL starting with http://, https://, about:, or chrome:.",
                     ""});
  }
  const base::SystemTime at = base::ParseRFC3339("2024-05-01T10:20:30Z")->time;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuditCall call = Call(c.tool, c.args, c.result, c.error);
    base::Json e = Entry(call);
    EXPECT_EQ(WithCallURLSanitised(c.error, c.tool, J(c.args)), c.result ? c.error : c.wantError);
    EXPECT_EQ(e["error"], c.wantError);
    EXPECT_EQ(e["url"], c.wantURL);
    EXPECT_EQ(W(buildAuditEntry(call, at)), W(BuildActionJournalEntry(RawEntryOf(call, at))));
    WrittenAuditEntry written = writeAuditEntryText(call, at);
    ASSERT_TRUE(written.text);
    EXPECT_EQ(*written.text, W(buildAuditEntry(call, at)));
  }
}

// The entry reads a few members of a result that may hold megabytes beside them; a result the whole reader
// refuses (a number past a double's range anywhere in it, say) still counts as none.
// The entry built straight from the call is the one its raw entry gives, for every kind of call.
TEST(Audit, TheEntryOfACallIsTheEntryOfItsRawEntry) {
  struct Case {
    std::string name, tool, args;
    std::optional<std::string> result, error;
  };
  const std::string bigText(3000, 'x');
  const std::vector<Case> cases = {
      {"navigate with a secret query", "corvane_navigate", R"({"url":"https://ex.com/?token=a&b=1"})",
       R"({"success":true,"tabUrl":"https://t"})", std::nullopt},
      {"navigate without a url", "corvane_navigate", "{}", std::nullopt, "no url"},
      {"typed text", "corvane_type_text", R"({"selector":"#q","text":"hello"})", R"({"success":true})",
       std::nullopt},
      {"cookies with an error", "corvane_get_cookies", R"({"domain":"ex.com"})", R"({"count":3})",
       "cookieHeader=abc"},
      {"arguments that are no object", "corvane_click", "[1,2]", "[]", std::nullopt},
      {"no arguments", "corvane_hover", "", std::nullopt, std::nullopt},
      {"a result that is no JSON", "corvane_click", R"({"selector":"a"})", "{", std::nullopt},
      {"a screenshot with its id", "corvane_screenshot", "{}",
       R"({"success":true,"screenshotId":"s1","dataUrl":"data:image/png;base64,AAAA","url":"https://u"})",
       std::nullopt},
      {"a key press with a long hint", "corvane_press_key",
       R"({"key":"a","modifiers":["Control","Shift"],"password":"pw"})", R"({"success":true})", std::nullopt},
      {"set-cookie in a long error", "corvane_click", R"({"selector":"x","note":")" + bigText + R"("})",
       R"({"success":false,"inputType":"text"})", "failed\nSet-Cookie: a=b"},
      {"navigate with a password and a fragment token", "corvane_navigate",
       R"({"url":"https://u:pw@ex.com/?%74oken=a#access_token=b"})", std::nullopt,
       "failed: https://u:pw@ex.com/?%74oken=a#access_token=b"},
      {"a numeric override token", "corvane_click", R"({"selector":"#deploy","overrideToken":778123})",
       std::nullopt,
       "safe mode blocked a potential Deploy action. Provide a valid overrideToken to proceed."},
  };
  const base::SystemTime at = base::ParseRFC3339("2024-05-01T10:20:30.123456789Z")->time;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuditCall call = Call(c.tool, c.args, c.result, c.error);
    EXPECT_EQ(W(buildAuditEntry(call, at)), W(BuildActionJournalEntry(RawEntryOf(call, at))));
  }
  // Without an id a screenshot's entry is named by the clock: the same either way, to the millisecond.
  AuditCall shot = Call("corvane_screenshot", "{}", R"({"success":true})");
  base::Json direct = buildAuditEntry(shot, at), viaRaw = BuildActionJournalEntry(RawEntryOf(shot, at));
  ASSERT_TRUE(direct["screenshotId"].get<std::string>().starts_with("shot-"));
  direct.erase("screenshotId");
  viaRaw.erase("screenshotId");
  EXPECT_EQ(W(direct), W(viaRaw));
}

// The entry written member by member is the written entry document, and the sanitiser's verdict on it
// is the verdict on the document, whichever member makes the difference.
TEST(Audit, TheWrittenEntryIsTheWrittenDocument) {
  struct Case {
    std::string name, tool, args;
    std::optional<std::string> result, error;
    bool kept;
  };
  std::string mods;
  for (int i = 0; i < 100; ++i) mods += std::string(i ? "," : "") + R"("Control")";
  const std::vector<Case> cases = {
      {"a local call", "corvane_get_optimizer_metrics", "", std::nullopt, std::nullopt, true},
      {"navigate with a secret query", "corvane_navigate", R"({"url":"https://ex.com/?token=a&b=1"})",
       R"({"success":true,"tabUrl":"https://t/?key=1"})", std::nullopt, true},
      {"escapes in a top-level text", "x\"<y>\u00e9", "{}", std::nullopt, "a <b> & \u2028 \"q\"", true},
      {"a screenshot with its id", "corvane_screenshot", "{}",
       R"({"success":true,"screenshotId":"s1","dataUrl":"data:image/png;base64,AAAA"})", std::nullopt, true},
      {"a sensitive argument", "corvane_press_key", R"({"key":"a","password":"pw"})", R"({"success":true})",
       std::nullopt, false},
      {"a sensitive key the tool makes", "corvane_get_cookies", R"({"domain":"ex.com"})", R"({"count":3})",
       std::nullopt, false},
      {"a long error", "corvane_click", R"({"selector":"#go"})", std::nullopt, std::string(1001, 'e'), false},
      {"an error just short enough", "corvane_click", R"({"selector":"#go"})", std::nullopt,
       std::string(1000, 'e'), true},
      {"a long replay hint", "corvane_press_key", R"({"key":"a","modifiers":[)" + mods + "]}",
       R"({"success":true})", std::nullopt, false},
      {"a password and a fragment token in the error and url", "corvane_navigate",
       R"({"url":"https://u:pw@ex.com/#%74oken=b"})", std::nullopt, "failed: https://u:pw@ex.com/#%74oken=b",
       true},
      {"a numeric override token", "corvane_click", R"({"selector":"#deploy","overrideToken":778123})",
       std::nullopt, "safe mode blocked a potential Deploy action. Provide a valid overrideToken to proceed.",
       false},
  };
  const base::SystemTime at = base::ParseRFC3339("2024-05-01T10:20:30.000000001Z")->time;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuditCall call = Call(c.tool, c.args, c.result, c.error);
    const base::Json entry = buildAuditEntry(call, at);
    WrittenAuditEntry written = writeAuditEntryText(call, at);
    ASSERT_TRUE(written.text) << written.text.error().message();
    EXPECT_EQ(*written.text, W(entry));
    EXPECT_EQ(written.keptBySanitiser, SanitizeAuditPayload(entry) == entry);
    EXPECT_EQ(written.keptBySanitiser, c.kept);
  }
  // A text the writer refuses fails the written entry as it fails the document, with the same error.
  AuditCall bad = Call("corvane_click", R"({"selector":"#go"})", std::nullopt, "cut \xff byte");
  auto document = base::Write(buildAuditEntry(bad, at));
  WrittenAuditEntry written = writeAuditEntryText(bad, at);
  ASSERT_EQ(written.text.has_value(), document.has_value());
  if (!document) EXPECT_EQ(written.text.error().message(), document.error().message());
  else EXPECT_EQ(*written.text, *document);
}

TEST(Audit, ResultMembersBesideALargeOneAndResultsThatCountAsNone) {
  const std::string shot = R"("dataUrl":"data:image/png;base64,)" + std::string(300000, 'Q') + R"(")";
  struct Case {
    std::string name, tool, args, result, member, want;
  };
  const std::vector<Case> cases = {
      {"screenshot id after the data", "corvane_screenshot", "{}", "{" + shot + R"(,"screenshotId":"s1"})",
       "screenshotId", R"("s1")"},
      {"url after the data", "corvane_screenshot", "{}", "{" + shot + R"(,"url":"https://x/"})", "url",
       R"("https://x/")"},
      {"cookie count", "corvane_get_cookies", "{}", "{" + shot + R"(,"count":3})", "newState",
       R"({"cookieCount":3,"cookieHeader":"[MASKED]","domain":"*"})"},
      {"a number out of range beside the url", "corvane_click", "{}",
       "{" + shot + R"(,"url":"https://x/","n":[1e400]})", "url", R"("")"},
      {"a number out of range beside the count", "corvane_get_cookies", "{}",
       R"({"count":3,"deep":{"n":-2e308}})", "newState",
       R"({"cookieCount":null,"cookieHeader":"[MASKED]","domain":"*"})"},
      {"a tiny number is zero, not a fault", "corvane_click", "{}", R"({"url":"https://x/","n":1e-400})",
       "url", R"("https://x/")"},
      {"bad text beside the url", "corvane_click", "{}", R"({"url":"https://x/","t":"\q"})", "url", R"("")"},
  };
  // A stamped screenshot id differs by the millisecond; the rest of the entry must not differ at all.
  auto unstamped = [](base::Json e) {
    if (e["screenshotId"].is_string() && e["screenshotId"].get<std::string>().starts_with("shot-"))
      e["screenshotId"] = "shot-";
    return W(e);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Json e = Entry(Call(c.tool, c.args, c.result));
    EXPECT_EQ(W(e[c.member]), c.want);
    const std::string standIn = AuditedPartOfResult(c.result);
    EXPECT_LT(standIn.size(), 100u);
    EXPECT_EQ(unstamped(Entry(Call(c.tool, c.args, standIn))), unstamped(e)) << standIn;
  }
  EXPECT_EQ(AuditedPartOfResult("[1,2]"), "null");
  EXPECT_EQ(AuditedPartOfResult(R"({"url":"a\u2028<b>","count":-0,"n":1})"),
            R"({"count":-0,"url":"a\u2028<b>"})");
  base::Json typed = Entry(
      Call("corvane_type_text", R"({"selector":"#q","text":"hi"})", R"({"inputType":"paste","n":1e999})"));
  EXPECT_EQ(J(typed["replayHint"].get<std::string>())["events"][1].count("inputType"), 0u)
      << "a refused result gives no input type";
  typed = Entry(
      Call("corvane_type_text", R"({"selector":"#q","text":"hi"})", "{" + shot + R"(,"inputType":"paste"})"));
  EXPECT_EQ(J(typed["replayHint"].get<std::string>())["events"][1]["inputType"], "paste");
}

TEST(Audit, BuildEntryEndpoint) {
  struct Case {
    std::string_view name, body;
    int status;
    std::string_view want;
  };
  const Case cases[] = {
      {"an empty entry", R"({"entry":{}})", 200,
       R"({"action":"","durationMs":null,"error":"","keyChanged":"","newState":null,)"
       R"("oldState":"[MASKED unavailable]","replayHint":null,"screenshotId":null,"sessionId":null,)"
       R"("source":null,"status":null,"timestamp":null,"url":null})"},
      {"members of the wrong type count as absent",
       R"({"entry":{"action":5,"durationMs":"1","tabUrl":3,"args":{"selector":"#s"},"result":{"tabUrl":"u"},)"
       R"("replayHint":{"a":1},"visualCheckpoints":[],"postActionVerification":null}})",
       200,
       R"({"action":"","durationMs":null,"error":"","keyChanged":"#s","newState":{"selector":"[MASKED length=2]"},)"
       R"("oldState":"[MASKED unavailable]","replayHint":null,"screenshotId":null,"sessionId":null,)"
       R"("source":null,"status":null,"timestamp":null,"url":"u"})"},
      {"extension entries keep their checkpoints and verification",
       R"({"entry":{"action":"corvane_click","visualCheckpoints":[{"phase":"after_x"}],)"
       R"("postActionVerification":{"status":"ok"},"replayHint":"{}","error":"Set-Cookie: a"}})",
       200,
       R"({"action":"corvane_click","durationMs":null,"error":"Set-Cookie: [MASKED]","keyChanged":"",)"
       R"("newState":null,"oldState":"[MASKED unavailable]","postActionVerification":{"status":"ok"},)"
       R"("replayHint":"{}","screenshotId":null,"sessionId":null,"source":null,"status":null,"timestamp":null,)"
       R"("url":null,"visualCheckpoints":[{"phase":"after_x"}]})"},
      {"no entry", R"({})", 400, R"({"error":"invalid request body"})"},
      {"a null entry", R"({"entry":null})", 400, R"({"error":"invalid request body"})"},
      {"an entry that is no object", R"({"entry":[1]})", 400, R"({"error":"invalid request body"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response res = Post("/api/audit/build-entry", std::string(c.body));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, std::string(c.want) + "\n");
  }
}

TEST(Audit, MaskStateAndExtractUrlEndpoints) {
  struct Case {
    std::string_view path, body, want;
  };
  const Case cases[] = {
      {"/api/audit/mask-state", R"({"value":{"a":"<b>"}})", R"({"masked":{"a":"[MASKED length=3]"}})"},
      {"/api/audit/mask-state", R"({})", R"({"masked":null})"},
      {"/api/audit/extract-url", R"({"name":"corvane_navigate","args":{"url":"https://a/?token=1"}})",
       R"({"url":"https://a/?token=1"})"},
      {"/api/audit/extract-url", R"({"name":"corvane_navigate","args":{"url":1},"result":{"url":"r"}})",
       R"({"url":"r"})"},
      {"/api/audit/extract-url", R"({"name":"corvane_click","args":{"url":"a"},"result":{"tabUrl":""}})",
       R"({"url":""})"},
      {"/api/audit/extract-url", R"({"name":"corvane_click","args":[]})",
       R"({"error":"invalid request body"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::string(c.body));
    EXPECT_EQ(Post(c.path, std::string(c.body)).body, std::string(c.want) + "\n");
  }
}

// Captures the logger's lines.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  static void Sink(void* ctx, std::string_view line) {
    auto* self = static_cast<Lines*>(ctx);
    std::lock_guard lock(self->mu);
    self->lines.emplace_back(line);
  }
};

TEST(Audit, WriteAuditEntryLogsAndJournalsTheSanitisedEntry) {
  const fs::path tmpl = corvane::test::MakeTempDir("corvane-audit");
  const fs::path dir = tmpl / "audit";
  Lines captured;
  base::Logger logger(&Lines::Sink, &captured, "");
  {
    auto journal = NewAuditJournal(dir);
    ASSERT_TRUE(journal) << journal.error().message();
    WriteAuditEntry(logger, journal->get(),
                    Call("corvane_get_cookies", R"({"domain":"ex.com"})", R"({"count":3})"));
    // Many modifiers make a replay hint longer than 1,000 bytes; the file keeps it cut.
    std::string mods;
    for (int i = 0; i < 100; ++i) mods += std::string(i ? "," : "") + R"("Control")";
    WriteAuditEntry(logger, journal->get(),
                    Call("corvane_press_key", R"({"key":"a","modifiers":[)" + mods + R"(],"password":"pw"})",
                         R"({"success":true})"));
    ASSERT_TRUE((*journal)->Close());
  }
  ASSERT_EQ(captured.lines.size(), 2u);
  EXPECT_NE(captured.lines[0].find(" audit: {"), std::string::npos) << captured.lines[0];
  EXPECT_NE(captured.lines[0].find(R"("cookieCount":"[REDACTED]")"), std::string::npos) << captured.lines[0];
  EXPECT_NE(captured.lines[1].find(R"("password":"[REDACTED]")"), std::string::npos) << captured.lines[1];

  std::string file;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    file += ss.str();
  }
  std::istringstream in(file);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  base::Json cookies = J(first), click = J(second);
  EXPECT_EQ(W(cookies["newState"]),
            R"({"cookieCount":"[REDACTED]","cookieHeader":"[REDACTED]","domain":"ex.com"})");
  EXPECT_EQ(cookies["sessionId"], "0123456789abcdef0123456789abcdef")
      << "session_key is the fragment, not sessionid";
  EXPECT_EQ(W(click["newState"]["password"]), R"("[REDACTED]")");
  std::string hint = click["replayHint"];
  EXPECT_EQ(hint.size(), 500 + std::string_view("...[truncated]").size());
  EXPECT_TRUE(hint.ends_with("...[truncated]"));

  // Without a journal the line is still logged, sanitised all the same.
  WriteAuditEntry(logger, nullptr, Call("corvane_hover", R"({"selector":"#m","overrideToken":778123})"));
  ASSERT_EQ(captured.lines.size(), 3u);
  EXPECT_NE(captured.lines[2].find(R"("overrideToken":"[REDACTED]")"), std::string::npos)
      << captured.lines[2];
  fs::remove_all(tmpl);
}

// Whether the entry holds anything to sanitise or not, the logged text is the journal's line byte for byte,
// and a secret the sanitiser takes out reaches neither.
TEST(Audit, TheLoggedLineIsTheJournalLine) {
  const fs::path tmpl = corvane::test::MakeTempDir("corvane-audit");
  const fs::path dir = tmpl / "audit";
  Lines captured;
  base::Logger logger(&Lines::Sink, &captured, "");
  const std::vector<AuditCall> calls = {
      Call("corvane_click", R"({"selector":"#go"})", R"({"success":true,"tabUrl":"https://ex.com/a?x=1"})"),
      Call("corvane_get_cookies", R"({"domain":"ex.com"})", R"({"count":3})"),
      Call("corvane_click", R"({"selector":"#go"})", std::nullopt, std::string(1500, 'e')),
      Call("corvane_type_text", R"({"selector":"#q","text":"<b>\u2028"})", R"({"success":true})"),
      // Sanitised and named by the clock: the journal's line keeps the logged line's name.
      Call("corvane_screenshot", R"({"token":"t"})", R"({"success":true})"),
      // A number under a sensitive key, which masking leaves as it is.
      Call("corvane_click", R"({"selector":"#deploy","overrideToken":778123})", std::nullopt,
           "safe mode blocked a potential Deploy action. Provide a valid overrideToken to proceed."),
      Call("corvane_navigate", R"({"url":"https://u:hunter2@ex.com/?x=1#access_token=778123"})",
           R"({"success":true})"),
  };
  {
    auto journal = NewAuditJournal(dir);
    ASSERT_TRUE(journal) << journal.error().message();
    for (const auto& call : calls) WriteAuditEntry(logger, journal->get(), call);
    ASSERT_TRUE((*journal)->Close());
  }
  std::vector<std::string> file;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) file.push_back(line);
  }
  ASSERT_EQ(file.size(), calls.size());
  ASSERT_EQ(captured.lines.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].toolName + " " + std::to_string(i));
    const std::string& line = captured.lines[i];
    auto at = line.find(" audit: ");
    ASSERT_NE(at, std::string::npos) << line;
    const std::string logged = line.substr(at + 8, line.size() - at - 9);
    EXPECT_EQ(logged, file[i]);
    EXPECT_EQ(W(SanitizeAuditPayload(J(logged))), file[i]);
    EXPECT_EQ(line.find("778123"), std::string::npos) << line;
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  }
  fs::remove_all(tmpl);
}

// ---- Session analysis ----

base::Json Analyse(std::string_view records, std::string_view now = "2024-05-01T12:00:00Z") {
  std::vector<base::Json> list;
  for (const auto& r : J(records)) list.push_back(r);
  return BuildSessionAnalysis(list, base::ParseRFC3339(now)->time);
}

TEST(SessionAnalysis, EmptyAndLimits) {
  base::Json empty = BuildSessionAnalysis({}, base::ParseRFC3339("2024-05-01T12:00:00.25Z")->time);
  EXPECT_EQ(empty["generatedAt"], "2024-05-01T12:00:00.25Z");
  EXPECT_EQ(empty["hourlyActivity"].size(), 24u);
  EXPECT_EQ(W(empty["hourlyActivity"][23]), R"({"count":0,"hour":23})");
  EXPECT_EQ(W(empty["urlCounts"]), "[]");
  EXPECT_EQ(W(empty["recent"]), "[]");
  EXPECT_EQ(empty["success"], true);
  EXPECT_EQ(empty["totalActions"], 0);

  struct Case {
    std::optional<double> max;
    std::size_t want;
  };
  const Case cases[] = {{std::nullopt, 5000}, {50, 100},    {150.9, 150},
                        {1e30, 20000},        {-1e30, 100}, {20000.5, 20000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max.value_or(-1));
    EXPECT_EQ(sessionAnalysisLimit(c.max), c.want);
  }

  // 30,000 records: only the last 5,000 are looked at, and non-objects among them are dropped after.
  std::string body = R"({"records":[)";
  for (int i = 0; i < 30000; ++i)
    body += (i ? "," : "") + std::string(i % 1000 == 999 ? "7" : R"({"url":"u"})");
  body += "]}";
  Response res = Post("/api/audit/session-analysis", body);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(J(res.body)["totalActions"], 4995);
  EXPECT_EQ(Post("/api/audit/session-analysis", R"({"maxEntries":"5"})").status, 400);
  EXPECT_EQ(Post("/api/audit/session-analysis", R"({"records":{}})").status, 400);
  EXPECT_EQ(
      J(Post("/api/audit/session-analysis", R"({"records":null,"maxEntries":null})").body)["totalActions"],
      0);
}

TEST(SessionAnalysis, CountsHoursDurationsAndTransitions) {
  base::Json a = Analyse(R"([
    {"sessionId":"s","action":"A","timestamp":"2024-05-01T10:00:00Z","url":" https://a "},
    {"sessionId":"s","timestamp":"2024-05-01T10:00:00.700Z","url":"https://a"},
    {"sessionId":"s","action":"A","timestamp":"2024-05-01T10:00:00.500Z"},
    {"sessionId":"s","action":"B","timestamp":"2024-05-01T10:00:01.500Z","url":"https://b"},
    {"sessionId":" t ","action":"C","timestamp":"2024-04-30T23:30:00-02:00"},
    {"sessionId":"t","action":"D"},
    {"action":"E","timestamp":"garbage","url":"https://b"}
  ])");
  EXPECT_EQ(a["totalActions"], 7);
  EXPECT_EQ(a["uniqueUrls"], 2);
  EXPECT_EQ(a["avgSessionDurationSec"], 1) << "(1.5 + 0) / 2 rounds half away from zero";
  EXPECT_EQ(a["hourlyActivity"][1]["count"], 1) << "23:30 at -02:00 is 01:30 UTC";
  EXPECT_EQ(a["hourlyActivity"][10]["count"], 4);
  EXPECT_EQ(W(a["urlCounts"]), R"([{"count":2,"url":"https://a"},{"count":2,"url":"https://b"}])");
  // Untimed first: t's D precedes its C, so t gives D -> C; s gives A -> A and A -> B.
  EXPECT_EQ(
      W(a["flowTransitions"]),
      R"([{"count":1,"from":"A","to":"A"},{"count":1,"from":"A","to":"B"},{"count":1,"from":"D","to":"C"}])");
  // Recent: untimed in input order, then by time; members untrimmed.
  ASSERT_EQ(a["recent"].size(), 7u);
  EXPECT_EQ(a["recent"][0]["sessionId"], "t");
  EXPECT_EQ(a["recent"][1]["action"], "E");
  EXPECT_EQ(a["recent"][2]["sessionId"], " t ");
  EXPECT_EQ(a["recent"][3]["url"], " https://a ");
  EXPECT_EQ(W(a["recent"][1]), R"({"action":"E","durationMs":null,"sessionId":null,"status":null,)"
                               R"("timestamp":"garbage","url":"https://b"})");
}

TEST(SessionAnalysis, RecentKeepsTheLatestTimedRecords) {
  std::string many = "[";
  for (int i = 0; i < 25; ++i)
    many += fmt::format(R"({{"timestamp":"2024-05-01T10:00:{:02d}Z","durationMs":{}}},)", 59 - i, i);
  many += R"({"action":"u1"},{"action":"u2"},{"action":"u3"}])";
  base::Json a = Analyse(many);
  ASSERT_EQ(a["recent"].size(), 20u);
  EXPECT_EQ(a["recent"][0]["timestamp"], "2024-05-01T10:00:40Z");
  EXPECT_EQ(a["recent"][19]["timestamp"], "2024-05-01T10:00:59Z");
  EXPECT_EQ(a["recent"][19]["durationMs"], 0);

  base::Json few = Analyse(R"([{"timestamp":"2024-05-01T10:00:00Z"},{"action":"u1"},{"action":"u2"}])");
  ASSERT_EQ(few["recent"].size(), 3u);
  EXPECT_EQ(few["recent"][0]["action"], "u1");
  EXPECT_EQ(few["recent"][1]["action"], "u2");
  EXPECT_EQ(few["recent"][2]["timestamp"], "2024-05-01T10:00:00Z");
}

TEST(SessionAnalysis, SessionsTodayUseTheLocalDate) {
  // Two hours behind UTC: it is 21:00 on the first of May locally.
  if (!corvane::test::UseZone("<-02>2")) return;
  base::Json a = Analyse(R"([
    {"sessionId":"late","timestamp":"2024-05-01T23:30:00-02:00"},
    {"sessionId":"early","timestamp":"2024-05-01T01:00:00Z"},
    {"sessionId":"","timestamp":"2024-05-01T20:00:00Z"},
    {"sessionId":"untimed"}
  ])",
                         "2024-05-01T23:00:00Z");
  EXPECT_EQ(a["sessionsToday"], 1);
  EXPECT_TRUE(IsSameLocalDay(*ParseIsoTimestamp(" 2024-05-02T01:59:59Z "),
                             base::ParseRFC3339("2024-05-01T03:00:00Z")->time));
  EXPECT_FALSE(IsSameLocalDay(*ParseIsoTimestamp("2024-05-02T02:00:00Z"),
                              base::ParseRFC3339("2024-05-01T03:00:00Z")->time));
  EXPECT_FALSE(ParseIsoTimestamp("   "));
  EXPECT_EQ(ParseIsoTimestamp("1970-01-01T00:00:01.123456789Z"), 1123);
}

}  // namespace
}  // namespace corvane::bridge
