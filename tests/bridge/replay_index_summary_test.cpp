/*
 * Checks the replay index summary, which scans log entries and reports per-action counts of
 * entries, failures and visual checkpoints, totals and the first failure. CountEntryCheckpoints is
 * checked alone to fix which fields hold checkpoints and how repeats merge.
 * BuildReplayIndexSummary is checked on one mixed list, and the endpoint cases cover body
 * validation and escaping.
 */
#include "bridge/replay_index_summary.hpp"

#include <gtest/gtest.h>

#include <string>

#include "bridge/http.hpp"
#include "support/api_call.hpp"

namespace corvane::bridge {
namespace {

// Requires the route to use Contract::Standard, then posts the body to it.
Response Post(std::string body) {
  test_support::ExpectContract("/api/replay/index-summary", Contract::Standard);
  return test_support::CallApiRoute("/api/replay/index-summary", std::move(body));
}

TEST(CountEntryCheckpoints, DistinctIdsAndAnonymous) {
  struct Case {
    std::string_view name, entry;
    std::int64_t want;
  };
  // Distinct ids come from screenshotId and from visualCheckpoints items, in the entry and in
  // newState. An item gives its trimmed id, or its stepId when the id is blank. Items with
  // neither, including null and non-objects, add one each. So the first case gives a, b, {} and
  // "x" for 4. A screenshot action without ids counts one, and the checkpoints key is never read.
  const Case cases[] = {
      {"ids, step ids and anonymous",
       R"({"screenshotId":"a","visualCheckpoints":[{"id":"a"},{"stepId":"b"},{},"x"]})", 4},
      {"bare screenshot", R"({"action":"corvane_screenshot"})", 1},
      {"screenshot name compared exactly", R"({"action":" corvane_screenshot"})", 0},
      {"screenshot with ids counts ids",
       R"({"action":"corvane_screenshot","screenshotId":"s","visualCheckpoints":[{"id":" s "}]})", 1},
      {"new state list too, repeats once",
       R"({"visualCheckpoints":[{"id":"a"}],"newState":{"visualCheckpoints":[{"id":"a"},{"id":" ","stepId":"c"},null]}})",
       3},
      {"checkpoints key not read", R"({"checkpoints":[{"id":"a"}]})", 0},
      {"blank screenshot id", R"({"screenshotId":"  ","visualCheckpoints":"x"})", 0},
      {"not an object", R"(5)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CountEntryCheckpoints(base::Json::parse(c.entry)), c.want);
  }
}

TEST(BuildReplayIndexSummary, CountsPerAction) {
  const auto entries = base::Json::parse(R"([
    {"action":" b ","status":"ok","visualCheckpoints":[{"id":"1"},{"id":"2"}]},
    {"action":"B","status":"error","error":"  ","_line":2},
    {"action":"b","status":"OK","error":"first real failure","_line":3,"timestamp":"t3"},
    {"action":"   ","status":"ok"},
    {"action":5,"status":"ok","screenshotId":"x"},
    {"action":"corvane_screenshot","status":"ok"}
  ])");
  // Actions are trimmed but case-sensitive; blank or non-text ones fall under unknown. Any status
  // but exactly ok is a failure, so OK fails too. firstFailure is the earliest failing entry, here
  // _line 2, with its blank error as null. actions counts distinct keys (4). The 4 checkpoints are
  // b's two ids, the bare screenshot and the unknown entry's screenshotId; B, with none, is left
  // out of checkpointsByAction.
  auto summary = BuildReplayIndexSummary(entries.get<std::vector<base::Json>>());
  EXPECT_EQ(*base::Encode(summary),
            R"({"byAction":{"B":1,"b":2,"corvane_screenshot":1,"unknown":2},)"
            R"("checkpointsByAction":{"b":2,"corvane_screenshot":1,"unknown":1},)"
            R"("failuresByAction":{"B":1,"b":1},)"
            R"("firstFailure":{"action":"B","error":null,"line":2,"timestamp":null},)"
            R"("schemaVersion":1,"totals":{"actions":4,"checkpoints":4,"entries":6,"failures":2}})");
}

TEST(ReplayIndexSummaryEndpoint, BodiesAndAnswers) {
  struct Case {
    std::string_view name;
    std::string body;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {"null entry", R"({"entries":[null]})", 200,
       R"({"byAction":{"unknown":1},"checkpointsByAction":{},"failuresByAction":{"unknown":1},)"
       R"("firstFailure":{"action":"unknown","error":null,"line":null,"timestamp":null},)"
       R"("schemaVersion":1,"totals":{"actions":1,"checkpoints":0,"entries":1,"failures":1}})"},
      {"missing entries", R"({})", 200,
       R"({"byAction":{},"checkpointsByAction":{},"failuresByAction":{},"firstFailure":null,)"
       R"("schemaVersion":1,"totals":{"actions":0,"checkpoints":0,"entries":0,"failures":0}})"},
      {"markup escaped", R"({"entries":[{"action":"<a&b>","status":"x","error":"<e>"}]})", 200,
       R"({"byAction":{"\u003ca\u0026b\u003e":1},"checkpointsByAction":{},"failuresByAction":{"\u003ca\u0026b\u003e":1},)"
       R"("firstFailure":{"action":"\u003ca\u0026b\u003e","error":"\u003ce\u003e","line":null,"timestamp":null},)"
       R"("schemaVersion":1,"totals":{"actions":1,"checkpoints":0,"entries":1,"failures":1}})"},
      {"element not an object", R"({"entries":[{},5]})", 400, R"({"error":"invalid request body"})"},
      {"entries not a list", R"({"entries":{}})", 400, R"({"error":"invalid request body"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Post(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want + "\n");
  }
}

}  // namespace
}  // namespace corvane::bridge
