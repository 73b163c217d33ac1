/*
 * Tests the context-lock guard in three ways: ValidateContextLock's rules for a lock object and
 * the order they fire in, AssertContextLock's checks of a lock against a tab URL and page text,
 * and the two bridge API routes that expose both over POST. Validated and Post turn each outcome
 * into a string or a Response, so every table compares one expected text per case. In each case
 * the first rule that fails decides the message.
 */
#include "bridge/context_lock.hpp"

#include <gtest/gtest.h>

#include <string>

#include "bridge/http.hpp"
#include "support/api_call.hpp"

namespace corvane::bridge {
namespace {

// Checks that the route is registered with the Standard contract before calling it, so a route
// under another contract fails even if its answer matches.
Response Post(std::string_view path, std::string body) {
  test_support::ExpectContract(path, Contract::Standard);
  return test_support::CallApiRoute(path, std::move(body), "POST");
}

// The lock's JSON form, or "error: " and the message.
std::string Validated(const std::string& json) {
  // A valid lock is encoded again, which shows which keys survive and that values keep their
  // original spacing.
  auto lock = ValidateContextLock(base::Json::parse(json));
  if (!lock) return "error: " + lock.error().message();
  return *base::Encode(*lock);
}

// The message for an object with no non-null assertion, shared by the "empty" and "null counts as
// absent" cases.
const std::string kNoAssertion =
    "error: contextLock must include at least one assertion. Add assertPageContains (array of strings), "
    "assertUrlMatches (regex string), or assertWorkspace (string).";

TEST(ValidateContextLock, RulesInOrder) {
  // 100 three-byte UTF-8 characters make 300 bytes, which exceeds the 256 limit, so the limit is
  // measured in bytes.
  const std::string threeByte100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\u20ac";
    return s;
  }();
  // Builds a list of 21 fives. The 20-entry limit is reported before any entry's type is checked.
  std::string twentyOne = "[";
  for (int i = 0; i < 21; ++i) twentyOne += std::string(i ? "," : "") + "5";
  twentyOne += "]";
  struct Case {
    std::string_view name;
    std::string lock, want;
  };
  // Page entries are checked one at a time, each fully, so " " is reported blank before 5 is seen.
  // Blank means whitespace only. The URL pattern is checked before the workspace. Workspace length
  // counts the untrimmed text: 1 + 255 + 1 = 257 fails. A bad regex is not compiled here, unknown
  // keys are dropped, and 256 bytes is still accepted.
  const Case cases[] = {
      {"not an object", "[]",
       "error: contextLock is required for mutation actions on Render pages. Provide an object with at least "
       "one "
       "assertion (assertPageContains, assertUrlMatches, or assertWorkspace)."},
      {"empty", "{}", kNoAssertion},
      {"null counts as absent",
       R"({"assertUrlMatches":null,"assertWorkspace":null,"assertPageContains":null})", kNoAssertion},
      {"pages not a list", R"({"assertPageContains":"x"})",
       "error: contextLock.assertPageContains must be an array. Provide an array of strings to match in the "
       "page "
       "content."},
      {"pages empty", R"({"assertPageContains":[]})",
       "error: contextLock.assertPageContains must not be empty. Add at least one string to match in the "
       "page."},
      {"count before elements", R"({"assertPageContains":)" + twentyOne + "}",
       "error: contextLock.assertPageContains supports at most 20 entries. Reduce the number of assertions."},
      {"element not a text", R"({"assertPageContains":["ok",5]})",
       "error: contextLock.assertPageContains entry must be a string."},
      {"element blank", R"({"assertPageContains":["ok"," \t"]})",
       "error: contextLock.assertPageContains entry is required. Provide a non-empty string value."},
      {"element bytes not characters", R"({"assertPageContains":[")" + threeByte100 + R"("]})",
       "error: contextLock.assertPageContains entry is too long (max 256 characters). Shorten the value."},
      {"elements one by one", R"({"assertPageContains":[" ",5]})",
       "error: contextLock.assertPageContains entry is required. Provide a non-empty string value."},
      {"pattern before workspace",
       R"({"assertPageContains":["a"],"assertUrlMatches":"  ","assertWorkspace":7})",
       "error: contextLock.assertUrlMatches is required. Provide a non-empty string value."},
      {"pattern not a text", R"({"assertUrlMatches":1})",
       "error: contextLock.assertUrlMatches must be a string."},
      {"pattern too long", R"({"assertUrlMatches":")" + std::string(257, 'a') + R"("})",
       "error: contextLock.assertUrlMatches is too long (max 256 characters). Shorten the value."},
      {"workspace not a text", R"({"assertWorkspace":true})",
       "error: contextLock.assertWorkspace must be a string."},
      {"workspace blank", R"({"assertWorkspace":""})",
       "error: contextLock.assertWorkspace is required. Provide a non-empty string value."},
      {"workspace untrimmed length", R"({"assertWorkspace":" )" + std::string(255, 'a') + R"( "})",
       "error: contextLock.assertWorkspace is too long (max 256 characters). Shorten the value."},
      {"bad pattern passes", R"({"assertUrlMatches":"(unclosed"})", R"({"assertUrlMatches":"(unclosed"})"},
      {"kept untrimmed", R"({"assertPageContains":[" Team A "],"assertWorkspace":"Team","other":1})",
       R"({"assertPageContains":[" Team A "],"assertWorkspace":"Team"})"},
      {"at the limits", R"({"assertWorkspace":")" + std::string(256, 'w') + R"("})",
       R"({"assertWorkspace":")" + std::string(256, 'w') + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Validated(c.lock), c.want);
  }
}

TEST(AssertContextLock, FirstFailedAssertion) {
  // The failure message quotes the full URL, query string included.
  const std::string urlFail =
      "Context lock guard blocked action: URL assertion failed for https://app.example/settings?tab=1. "
      "Update "
      "contextLock.assertUrlMatches to match the current URL or navigate to the expected page.";
  struct Case {
    std::string_view name;
    std::vector<std::string> pages;
    std::string pattern, workspace, url, text;
    std::string want;  // empty when the lock holds
  };
  // The URL is checked for presence first, even for an empty lock, and then the text, where a
  // single blank counts as text. A bad regex is reported without the guard prefix. Patterns ignore
  // case, and "$" anchors at the end of the whole URL, so a query string breaks the match.
  // Workspace and page texts are case-insensitive substring checks, including non-ASCII letters
  // such as É against é. An empty page text always matches, and the first missing entry is named:
  // "corp" already matches "ACME Corp".
  const Case cases[] = {
      {"no URL, empty lock",
       {},
       "",
       "",
       "",
       "text",
       "Context lock guard blocked action: active tab URL is unavailable. Ensure the browser tab is loaded "
       "and "
       "accessible."},
      {"no text",
       {},
       "",
       "",
       "https://a.example/",
       "",
       "Context lock guard blocked action: page text context is unavailable. Wait for the page to fully load "
       "or "
       "refresh the tab."},
      {"blank text is text", {}, "", "", "https://a.example/", " ", ""},
      {"bad pattern",
       {},
       "(unclosed",
       "",
       "https://a.example/",
       "text",
       "contextLock.assertUrlMatches is not a valid regular expression. Provide a valid regex pattern to "
       "match the "
       "URL."},
      {"pattern ignores case", {}, "/Settings$", "", "https://app.example/settings", "text", ""},
      {"pattern anchored at end",
       {},
       "/Settings$",
       "",
       "https://app.example/settings?tab=1",
       "text",
       urlFail},
      {"workspace ignores case", {"welcome"}, "", "Acme", "https://a.example/", "Welcome to ACME Corp", ""},
      {"workspace quoted unchanged",
       {},
       "",
       "Beta Co",
       "https://a.example/",
       "Welcome to ACME Corp",
       "Context lock guard blocked action: workspace assertion failed for \"Beta Co\". Ensure the page "
       "contains the "
       "expected workspace name or update the assertion."},
      {"first missing page text",
       {"corp", "Missing One", "Missing Two"},
       "",
       "",
       "https://a.example/",
       "ACME Corp",
       "Context lock guard blocked action: page assertion failed for \"Missing One\". Ensure the page "
       "content "
       "includes this text or update the assertion."},
      {"empty page text holds", {""}, "", "", "https://a.example/", "x", ""},
      {"unicode case", {"ÉCOLE"}, "", "", "https://a.example/", "une école", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = AssertContextLock(c.pages, c.pattern, c.workspace, c.url, c.text);
    // A passing lock maps to an empty string, so one column covers both outcomes.
    EXPECT_EQ(st ? std::string() : st.error().message(), c.want);
  }
}

TEST(ContextLockEndpoints, AnswersAndBadBodies) {
  struct Case {
    std::string_view name, path;
    std::string body;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {"valid lock", "/api/bridge/validate-context-lock",
       R"({"assertPageContains":[" Team A "],"assertWorkspace":"Team"})", 200,
       R"({"lock":{"assertPageContains":[" Team A "],"assertWorkspace":"Team"},"valid":true})"},
      {"null body is an empty lock", "/api/bridge/validate-context-lock", "null", 200,
       R"({"error":"contextLock must include at least one assertion. Add assertPageContains (array of strings), )"
       R"(assertUrlMatches (regex string), or assertWorkspace (string).","valid":false})"},
      {"list body", "/api/bridge/validate-context-lock", "[]", 400, R"({"error":"invalid request body"})"},
      {"assert passes", "/api/bridge/assert-context-lock",
       R"({"lock":{"assertWorkspace":"acme"},"context":{"url":"https://a.example/","textCorpus":"ACME"}})",
       200, R"({"passed":true})"},
      {"assert fails, markup escaped", "/api/bridge/assert-context-lock",
       R"({"lock":{"assertWorkspace":"<b>"},"context":{"url":"u","textCorpus":"t"}})", 200,
       R"({"error":"Context lock guard blocked action: workspace assertion failed for \"\u003cb\u003e\". )"
       R"(Ensure the page contains the expected workspace name or update the assertion.","passed":false})"},
      {"nulls count as empty", "/api/bridge/assert-context-lock",
       R"({"lock":{"assertPageContains":null,"assertUrlMatches":null},"context":{"url":null,"textCorpus":"t"}})",
       200,
       R"({"error":"Context lock guard blocked action: active tab URL is unavailable. Ensure the browser tab is )"
       R"(loaded and accessible.","passed":false})"},
      {"page texts not a list", "/api/bridge/assert-context-lock", R"({"lock":{"assertPageContains":"x"}})",
       400, R"({"error":"invalid request body"})"},
      {"url not a text", "/api/bridge/assert-context-lock", R"({"context":{"url":5}})", 400,
       R"({"error":"invalid request body"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    // Every response body ends in a newline.
    EXPECT_EQ(r.body, c.want + "\n");
  }
}

}  // namespace
}  // namespace corvane::bridge
