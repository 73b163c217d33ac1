/*
 * Table-driven checks of the context-lock rules: how assertion objects are cleaned, how loose
 * outcome values map onto passed, failed or unknown, how one record is pulled from a log entry,
 * how records are tallied, and how the two HTTP routes wrap all this. Each case parses a JSON
 * literal, calls the function and compares the written JSON with an expected text whose keys
 * appear in alphabetical order. Through Text, an absent result compares as the word none, so one
 * string field can expect either a record or nothing.
 */
#include "bridge/replay_context_lock.hpp"

#include <gtest/gtest.h>

#include <string>

#include "bridge/http.hpp"
#include "support/api_call.hpp"

namespace corvane::bridge {
namespace {

// An absent optional becomes "none"; anything present is written as compact JSON.
std::string Text(const std::optional<base::Json>& v) { return v ? *base::Write(*v) : "none"; }

TEST(SanitizeContextLockAssertions, KeepsOnlyNonEmptyTexts) {
  struct Case {
    std::string_view name, object, want;
  };
  // Only texts survive: a lone text under the list key, a number or a list under a text key all
  // drop out. Blank texts are dropped after trimming, and a no-break space counts as blank. Keys
  // other than the three assertion keys vanish. An object left with no assertion yields nothing
  // rather than an empty object.
  const Case cases[] = {
      {"not an object", R"([])", "none"},
      {"only blanks", R"({"assertPageContains":[" ",""],"assertUrlMatches":"  ","assertWorkspace":""})",
       "none"},
      {"wrong types", R"({"assertPageContains":"x","assertUrlMatches":5,"assertWorkspace":[]})", "none"},
      {"trimmed, non-texts dropped",
       R"({"assertPageContains":[" a ",5,null,"\u00a0"],"assertWorkspace":"  Team  ","x":1})",
       R"({"assertPageContains":["a"],"assertWorkspace":"Team"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Json v = base::Json::parse(c.object);
    EXPECT_EQ(Text(SanitizeContextLockAssertions(&v)), c.want);
  }
  // A null pointer gives nothing, the same as a non-object.
  EXPECT_EQ(Text(SanitizeContextLockAssertions(nullptr)), "none");
  // A cut counts bytes and keeps the first 256, after trimming.
  EXPECT_EQ(SanitizeAssertionText("  " + std::string(300, 'a') + "  "), std::string(256, 'a'));
  // Trimming removes tabs as well as spaces, so whitespace-only input comes back empty.
  EXPECT_EQ(SanitizeAssertionText(" \t "), "");
}

TEST(NormalizeContextLockOutcome, Table) {
  struct Case {
    std::string_view value, want;
  };
  // Texts are trimmed and matched without regard to case, booleans map directly, and several
  // synonyms fall on each side. unknown is an outcome of its own. Anything else, including
  // numbers, null, lists and objects, gives the empty text, meaning no outcome.
  const Case cases[] = {
      {"true", "passed"},
      {"false", "failed"},
      {R"(" OK ")", "passed"},
      {R"("Passed")", "passed"},
      {R"("success")", "passed"},
      {R"("fail")", "failed"},
      {R"("error")", "failed"},
      {R"(" BLOCKED ")", "failed"},
      {R"("Unknown")", "unknown"},
      {R"("maybe")", ""},
      {"1", ""},
      {"null", ""},
      {"[]", ""},
      {"{}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const base::Json v = base::Json::parse(c.value);
    EXPECT_EQ(NormalizeContextLockOutcome(&v), c.want);
  }
  // A null pointer gives the same empty text as an unrecognized value.
  EXPECT_EQ(NormalizeContextLockOutcome(nullptr), "");
}

TEST(ExtractContextLockMetadata, SourcesOutcomesAndRecord) {
  struct Case {
    std::string_view name, entry, want;
  };
  // Assertions may come from contextLockAssertions, contextLock, contextLockResult.assertions, or
  // a replayHint object under metadata.contextLock.assertions or contextLockAssertions. A source
  // that cleans down to nothing is skipped, as the blank contextLockAssertions giving way to
  // contextLock shows. A replayHint held as a JSON text is not parsed.
  const Case cases[] = {
      {"no assertions", R"({"action":"corvane_click","status":"ok"})", "none"},
      {"not an object", R"(7)", "none"},
      {"trimmed workspace, ok status",
       R"({"_line":3,"action":"corvane_click","contextLock":{"assertWorkspace":"  Team  "},"status":"ok","timestamp":"t"})",
       R"({"action":"corvane_click","assertions":{"assertWorkspace":"Team"},"line":3,"outcome":"passed","status":"ok","timestamp":"t"})"},
      {"blank first source falls through",
       R"({"contextLockAssertions":{"assertPageContains":[" "]},"contextLock":{"assertUrlMatches":"x"}})",
       R"({"action":"unknown","assertions":{"assertUrlMatches":"x"},"line":null,"outcome":"unknown","status":null,"timestamp":null})"},
      {"result assertions and outcome",
       R"({"action":"  ","contextLockResult":{"assertions":{"assertWorkspace":"w"},"outcome":" BLOCKED "},"status":"ok"})",
       R"({"action":"  ","assertions":{"assertWorkspace":"w"},"line":null,"outcome":"failed","status":"ok","timestamp":null})"},
      {"result passed flag",
       R"({"action":"","contextLock":{"assertWorkspace":"w"},"contextLockResult":{"passed":true},"status":5})",
       R"({"action":"unknown","assertions":{"assertWorkspace":"w"},"line":null,"outcome":"passed","status":null,"timestamp":null})"},
      {"no outcome, status error",
       R"({"contextLock":{"assertWorkspace":"w"},"contextLockOutcome":"maybe","status":"error"})",
       R"({"action":"unknown","assertions":{"assertWorkspace":"w"},"line":null,"outcome":"failed","status":"error","timestamp":null})"},
      {"no outcome, status pending",
       R"({"contextLock":{"assertWorkspace":"w"},"contextLockOutcome":"maybe","status":"pending"})",
       R"({"action":"unknown","assertions":{"assertWorkspace":"w"},"line":null,"outcome":"unknown","status":"pending","timestamp":null})"},
      {"status compared exactly", R"({"contextLock":{"assertWorkspace":"w"},"status":"OK"})",
       R"({"action":"unknown","assertions":{"assertWorkspace":"w"},"line":null,"outcome":"unknown","status":"OK","timestamp":null})"},
      {"hint object sources",
       R"({"replayHint":{"metadata":{"contextLock":{"assertions":{"assertWorkspace":"h"},"outcome":"success"}}}})",
       R"({"action":"unknown","assertions":{"assertWorkspace":"h"},"line":null,"outcome":"passed","status":null,"timestamp":null})"},
      {"hint lock assertions",
       R"({"replayHint":{"contextLockAssertions":{"assertWorkspace":"h2"}},"_line":"L"})",
       R"({"action":"unknown","assertions":{"assertWorkspace":"h2"},"line":"L","outcome":"unknown","status":null,"timestamp":null})"},
      {"hint stored as text is no object",
       R"({"replayHint":"{\"contextLockAssertions\":{\"assertWorkspace\":\"h\"}}"})", "none"},
  };
  // The outcome comes from contextLockResult (an outcome text or a passed flag) or from the hint
  // metadata. If none is usable, and an outcome such as maybe is not, status decides: only an
  // exact ok passes and error fails. An empty action becomes unknown but a blank one is kept as
  // given. A non-text status becomes null, and _line is copied to line whatever its type.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(ExtractContextLockMetadata(base::Json::parse(c.entry))), c.want);
  }
}

TEST(BuildContextLockMetadata, CountsExactOutcomes) {
  // total counts every element, the number 7 included. passed, failed and unknown count only exact
  // lowercase matches, so PASSED is in no bucket. Elements are echoed unchanged in results.
  const auto list =
      base::Json::parse(R"([{"outcome":"passed"},{"outcome":"failed"},7,{"outcome":"PASSED"}])");
  EXPECT_EQ(
      Text(BuildContextLockMetadata(list.get<std::vector<base::Json>>())),
      R"({"failed":1,"passed":1,"results":[{"outcome":"passed"},{"outcome":"failed"},7,{"outcome":"PASSED"}],)"
      R"("total":4,"unknown":0})");
  // An empty list gives no metadata rather than a zeroed summary.
  EXPECT_EQ(Text(BuildContextLockMetadata({})), "none");
}

TEST(ReplayContextLockEndpoints, AnswersAndBadBodies) {
  struct Case {
    std::string_view name, path;
    std::string body;
    int status;
    std::string want;
  };
  // With nothing to report, because the entry is missing, null or has no assertions, a route
  // answers 200 with JSON null. A field of the wrong shape gets 400 with the fixed error body. The
  // summary route wraps its answer in a metadata key and counts a null element in total.
  const Case cases[] = {
      {"record", "/api/replay/context-lock",
       R"({"entry":{"contextLock":{"assertWorkspace":"w"},"status":"ok"}})", 200,
       R"({"action":"unknown","assertions":{"assertWorkspace":"w"},"line":null,"outcome":"passed","status":"ok","timestamp":null})"},
      {"no record", "/api/replay/context-lock", R"({"entry":{"status":"ok"}})", 200, "null"},
      {"missing entry", "/api/replay/context-lock", R"({})", 200, "null"},
      {"null entry", "/api/replay/context-lock", R"({"entry":null})", 200, "null"},
      {"entry not an object", "/api/replay/context-lock", R"({"entry":[]})", 400,
       R"({"error":"invalid request body"})"},
      {"summary", "/api/replay/build-context-lock-metadata", R"({"results":[{"outcome":"unknown"},null]})",
       200,
       R"({"metadata":{"failed":0,"passed":0,"results":[{"outcome":"unknown"},null],"total":2,"unknown":1}})"},
      {"empty list", "/api/replay/build-context-lock-metadata", R"({"results":[]})", 200,
       R"({"metadata":null})"},
      {"missing list", "/api/replay/build-context-lock-metadata", R"({})", 200, R"({"metadata":null})"},
      {"results not a list", "/api/replay/build-context-lock-metadata", R"({"results":{}})", 400,
       R"({"error":"invalid request body"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each route must be registered under Contract::Standard before its answer is checked.
    test_support::ExpectContract(c.path, Contract::Standard);
    Response r = test_support::CallApiRoute(c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want + "\n");
  }
}

}  // namespace
}  // namespace corvane::bridge
