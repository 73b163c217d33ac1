/*
 * Tests replay artifact generation. A request of journal entries and options is decoded, and
 * GenerateReplayArtifact filters entries by status and session, turns each kept one into timed
 * events (taken from its replayHint, or a fallback for its action), and builds an index summary
 * and context-lock metadata. It also signs a canonical text of the kept entries. Exact output
 * bytes are checked through the /api/replay/generate-artifact route, and single fields through
 * direct calls, so key order, rounding and trimming are all fixed here.
 */
#include "bridge/replay_artifact.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "bridge/http.hpp"
#include "support/api_call.hpp"

namespace corvane::bridge {
namespace {

// Asserts that the route is registered with Contract::LargeBody before calling it. The method
// defaults to POST.
Response Post(std::string body, std::string method = "POST") {
  test_support::ExpectContract("/api/replay/generate-artifact", Contract::LargeBody);
  return test_support::CallApiRoute("/api/replay/generate-artifact", std::move(body), std::move(method));
}

// Entries and options decoded as the endpoint decodes them (numbers as doubles).
ReplayArtifact Generate(std::string_view entries, std::string_view options = "null") {
  // Options default to JSON null, which the decoder must accept as no options.
  auto req = base::Decode<ReplayGenerateArtifactRequest>(
      fmt::format(R"({{"entries":{},"options":{}}})", entries, options));
  EXPECT_TRUE(req.has_value());
  auto artifact = GenerateReplayArtifact(req->entries, req->options.value);
  EXPECT_TRUE(artifact.has_value());
  // On failure it records a non-fatal failure and returns an empty artifact, so later checks still
  // run.
  return artifact.value_or(ReplayArtifact{});
}

// "kind@offset+duration" per event.
std::string Timeline(const ReplayArtifact& a) {
  std::string out;
  for (const auto& e : a.events) {
    if (!out.empty()) out += ' ';
    // Assumes every event carries kind as a string and offsetMs and durationMs as integers.
    out += fmt::format("{}@{}+{}", e["kind"].get<std::string>(), e["offsetMs"].get<std::int64_t>(),
                       e["durationMs"].get<std::int64_t>());
  }
  return out;
}

// Three kept entries (one failed, kept by includeErrors) and two dropped ones. The signed text and
// its digest below were written out by hand and hashed with sha256sum, so any change in the text
// form (key order, escapes, number form) shows here.
constexpr std::string_view kJournal = R"([
  {"_line":1,"action":"corvane_click","durationMs":250,"replayHint":"{\"events\":[],\"note\":\"<b>&\u2028\"}",
   "screenshotId":" shot-1 ","sessionId":"s1","status":"ok","tabUrl":"https://a.example/x",
   "timestamp":"2025-03-05T10:00:00.000Z"},
  {"_line":2,"action":"corvane_type_text","durationMs":12.5,"contextLock":{"assertWorkspace":" Team "},
   "postActionVerification":{"status":" verified "},
   "replayHint":{"version":1,"events":[{"kind":"focus","durationMs":100,"target":{"selector":"#q"}},
     {"kind":"type","durationMs":225,"text":{"mode":"masked","length":5},"inputType":"insertText","target":{"selector":"#q"}}]},
   "sessionId":"s1","status":"ok","timestamp":"2025-03-05T10:00:01.5Z"},
  7,
  {"_line":4,"action":"corvane_click","sessionId":"s2","status":"ok"},
  {"_line":1e21,"action":"corvane_navigate","error":"boom","sessionId":"s1","status":"error",
   "tabUrl":"https://b.example/p?q=1","timestamp":"2025-03-05T10:00:03Z"}
])";
// The padded session id is trimmed to "s1", which drops entry 4 (session s2). includeErrors keeps
// the failed fifth entry, and the 250.4 default becomes 250.
constexpr std::string_view kOptions =
    R"({"sessionId":" s1 ","includeErrors":true,"defaultStepDurationMs":250.4})";

// For each kept entry only action, durationMs (0 when absent), line (taken from _line),
// replayHint, status and timestamp are signed, with keys sorted. A replayHint given as a string
// stays a string, with <, > and & escaped. 1e21 is written as 1e+21, and sessionId, tabUrl,
// screenshotId and contextLock are left out.
constexpr std::string_view kSignedText =
    R"([{"action":"corvane_click","durationMs":250,"line":1,"replayHint":"{\"events\":[],\"note\":\"\u003cb\u003e\u0026\u2028\"}","status":"ok","timestamp":"2025-03-05T10:00:00.000Z"},)"
    R"({"action":"corvane_type_text","durationMs":12.5,"line":2,"replayHint":{"events":[{"durationMs":100,"kind":"focus","target":{"selector":"#q"}},{"durationMs":225,"inputType":"insertText","kind":"type","target":{"selector":"#q"},"text":{"length":5,"mode":"masked"}}],"version":1},"status":"ok","timestamp":"2025-03-05T10:00:01.5Z"},)"
    R"({"action":"corvane_navigate","durationMs":0,"line":1e+21,"replayHint":null,"status":"error","timestamp":"2025-03-05T10:00:03Z"}])";
constexpr std::string_view kSignature = "6b02db6acaa7b23c6c75b5ce97e347a72ba27b062ab9b5c16145aac77cf55f81";

TEST(GenerateReplayArtifact, FixtureJournalGivesFixedBytes) {
  auto req = base::Decode<ReplayGenerateArtifactRequest>(
      fmt::format(R"({{"entries":{},"options":{}}})", kJournal, kOptions));
  ASSERT_TRUE(req.has_value());
  // Takes pointers to the kept entries, here the first, second and fifth.
  EXPECT_EQ(replaySignedText({&req->entries[0], &req->entries[1], &req->entries[4]}), kSignedText);

  // Entry 1's hint is a string, not an object, so the click fallback applies (move 180 ms, then
  // click 120 ms), and its trimmed screenshotId becomes a checkpoint id. Entry 2 starts 1500 ms
  // after the first timestamp, its focus lasts 100 ms so the typing starts at 1600, and its masked
  // text gets a five-star preview. The navigate event drops the query from the tab URL. Only entry
  // 2 carries a contextLock, and its trimmed assertion counts as passed.
  const std::string want =
      R"({"defaults":{"stepDurationMs":250},"deterministic":true,"events":[)"
      R"({"durationMs":180,"eventKind":"move","id":"evt-0001","inputType":null,"kind":"move","offsetMs":0,"postActionVerificationStatus":null,"selector":null,"sequence":1,"source":{"action":"corvane_click","line":1,"timestamp":"2025-03-05T10:00:00.000Z"},"visualCheckpointIds":["shot-1"]},)"
      R"({"clicks":1,"durationMs":120,"eventKind":"click","id":"evt-0002","inputType":null,"kind":"click","offsetMs":180,"postActionVerificationStatus":null,"selector":null,"sequence":2,"source":{"action":"corvane_click","line":1,"timestamp":"2025-03-05T10:00:00.000Z"},"visualCheckpointIds":["shot-1"]},)"
      R"({"durationMs":100,"eventKind":"focus","id":"evt-0003","inputType":null,"kind":"focus","offsetMs":1500,"postActionVerificationStatus":"verified","selector":"#q","sequence":3,"source":{"action":"corvane_type_text","line":2,"timestamp":"2025-03-05T10:00:01.5Z"},"target":{"selector":"#q"},"visualCheckpointIds":[]},)"
      R"({"durationMs":225,"eventKind":"type","id":"evt-0004","inputType":"insertText","kind":"type","offsetMs":1600,"postActionVerificationStatus":"verified","selector":"#q","sequence":4,"source":{"action":"corvane_type_text","line":2,"timestamp":"2025-03-05T10:00:01.5Z"},"target":{"selector":"#q"},"text":{"length":5,"mode":"masked","preview":"*****"},"visualCheckpointIds":[]},)"
      R"({"durationMs":300,"eventKind":"navigate","id":"evt-0005","inputType":null,"kind":"navigate","offsetMs":3000,"path":"https://b.example/p","postActionVerificationStatus":null,"selector":null,"sequence":5,"source":{"action":"corvane_navigate","line":1e+21,"timestamp":"2025-03-05T10:00:03Z"},"visualCheckpointIds":[]}],)"
      R"("generatedFrom":{"includeErrors":true,"includedEntries":3,"sessionId":"s1","totalEntries":5},)"
      R"("indexSummary":{"byAction":{"corvane_click":1,"corvane_navigate":1,"corvane_type_text":1},"checkpointsByAction":{"corvane_click":1},)"
      R"("failuresByAction":{"corvane_navigate":1},"firstFailure":{"action":"corvane_navigate","error":"boom","line":1e+21,"timestamp":"2025-03-05T10:00:03Z"},)"
      R"("schemaVersion":1,"totals":{"actions":3,"checkpoints":1,"entries":3,"failures":1}},)"
      R"("metadata":{"contextLock":{"failed":0,"passed":1,"results":[{"action":"corvane_type_text","assertions":{"assertWorkspace":"Team"},"line":2,"outcome":"passed","status":"ok","timestamp":"2025-03-05T10:00:01.5Z"}],"total":1,"unknown":0}},)"
      R"("schemaVersion":1,"signature":")" +
      std::string(kSignature) + R"("})";

  const std::string body = fmt::format(R"({{"entries":{},"options":{}}})", kJournal, kOptions);
  Response first = Post(body);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, want + "\n");
  // A second call must match byte for byte.
  EXPECT_EQ(Post(body).body, first.body);  // nothing depends on the clock or on chance
}

TEST(GenerateReplayArtifact, EmptyInput) {
  // Missing entries and options behave like null ones: the default step is 300, sessionId is null,
  // and contextLock is null when no entry carries one.
  Response r = Post("{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"defaults":{"stepDurationMs":300},"deterministic":true,"events":[],)"
      R"("generatedFrom":{"includeErrors":false,"includedEntries":0,"sessionId":null,"totalEntries":0},)"
      R"("indexSummary":{"byAction":{},"checkpointsByAction":{},"failuresByAction":{},"firstFailure":null,)"
      R"("schemaVersion":1,"totals":{"actions":0,"checkpoints":0,"entries":0,"failures":0}},)"
      R"("metadata":{"contextLock":null},"schemaVersion":1,)"
      R"("signature":"4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945"})"
      "\n");
  EXPECT_EQ(Post(R"({"entries":null,"options":null})").body, r.body);
  // The LargeBody contract refuses GET with 405.
  EXPECT_EQ(Post("{}", "GET").status, 405);
}

TEST(GenerateReplayArtifact, BadBodies) {
  // Entries given as an object, options as an array, a top-level array and a number too large for
  // a double all fail decoding with the generic message.
  for (std::string_view body :
       {R"({"entries":{}})", R"({"options":[]})", R"([])", R"({"entries":[1e999]})"}) {
    SCOPED_TRACE(body);
    Response r = Post(std::string(body));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"invalid request body\"}\n");
  }
}

// Decoded input never holds a value the writer refuses; one built in code can, and must not give a
// digest over a text that was not written.
TEST(GenerateReplayArtifact, UnwritableSignatureListIs422) {
  // A NaN duration cannot be written as JSON, so no signed text exists, and generation must fail
  // instead of signing.
  ReplayGenerateArtifactRequest req;
  req.entries = {base::Json{{"status", "ok"}, {"durationMs", std::nan("")}}};
  auto artifact = GenerateReplayArtifact(req.entries, nullptr);
  ASSERT_FALSE(artifact.has_value());
  EXPECT_TRUE(artifact.error().message().starts_with("encode replay signature list: "));
  Response r = handleReplayGenerateArtifact(req);
  EXPECT_EQ(r.status, 422);
  // The handler answers 422 with the generator's own message, encoded as an error object followed
  // by a newline.
  EXPECT_EQ(r.body, *base::Encode(base::Json{{"error", artifact.error().message()}}) + "\n");
}

TEST(GenerateReplayArtifact, FilteringAndCounts) {
  struct Case {
    std::string_view name, entries, options;
    std::int64_t included, total, failures;
  };
  const std::string_view three = R"([{"status":"ok"},{"status":"error"},{}])";
  // By default only status "ok" is kept. includeErrors also keeps the error entry and the one with
  // no status, and both count as failures, but the text "true" is not taken as true. The session
  // filter trims the option only: entry ids must match exactly, including case. A blank filter
  // keeps everything, and non-objects count toward the total but are never kept.
  const Case cases[] = {
      {"only ok by default", three, "{}", 1, 3, 0},
      {"include errors", three, R"({"includeErrors":true})", 3, 3, 2},
      {"include errors as text", three, R"({"includeErrors":"true"})", 1, 3, 0},
      {"session filter trimmed and exact",
       R"([{"status":"ok","sessionId":"s1"},{"status":"ok","sessionId":" s1"},{"status":"ok","sessionId":"S1"},{"status":"ok"}])",
       R"({"sessionId":"  s1 "})", 1, 4, 0},
      {"blank filter keeps all", R"([{"status":"ok","sessionId":"a"},{"status":"ok"}])",
       R"({"sessionId":"  "})", 2, 2, 0},
      {"non-objects counted, not kept", R"([1,"x",null,[],{"status":"ok"}])", "{}", 1, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayArtifact a = Generate(c.entries, c.options);
    EXPECT_EQ(a.generatedFrom.includedEntries, c.included);
    EXPECT_EQ(a.generatedFrom.totalEntries, c.total);
    EXPECT_EQ(a.indexSummary.totals.failures, c.failures);
  }
  ReplayArtifact a = Generate(three, R"({"includeErrors":true})");
  ASSERT_TRUE(a.indexSummary.firstFailure.has_value());
  // The first failure is the entry with status "error", which has no action, error, line or
  // timestamp, so these show as "unknown" and nulls.
  EXPECT_EQ(*base::Encode(*a.indexSummary.firstFailure),
            R"({"action":"unknown","error":null,"line":null,"timestamp":null})");
  // A blank filter is reported as no session, while a padded one is reported trimmed even when
  // there are no entries.
  EXPECT_EQ(Generate(three, R"({"sessionId":" \t "})").generatedFrom.sessionId, std::nullopt);
  EXPECT_EQ(Generate("[]", R"({"sessionId":" s1 "})").generatedFrom.sessionId, "s1");
}

TEST(GenerateReplayArtifact, Timeline) {
  struct Case {
    std::string_view name, entries, options, want;
  };
  // Without timestamps, the next entry starts at this entry's start plus the larger of its
  // durationMs and its event span: 300 in the first case, 1000 in the second, and 300 again when
  // durationMs is only 10. A parsable timestamp places an entry relative to the first parsable
  // one, and one earlier than that base is placed at 0: 10:00:05+01:00 is 09:00:05Z. An unparsable
  // timestamp falls back to the running start.
  const Case cases[] = {
      {"two clicks back to back",
       R"([{"action":"corvane_click","status":"ok"},{"action":"corvane_click","status":"ok"}])", "{}",
       "move@0+180 click@180+120 move@300+180 click@480+120"},
      {"entry duration moves the cursor",
       R"([{"action":"corvane_click","status":"ok","durationMs":1000},{"action":"corvane_click","status":"ok"}])",
       "{}", "move@0+180 click@180+120 move@1000+180 click@1180+120"},
      {"events longer than the entry",
       R"([{"action":"corvane_click","status":"ok","durationMs":10},{"action":"corvane_hover","status":"ok"}])",
       "{}", "move@0+180 click@180+120 move@300+300"},
      {"timestamps win over the cursor",
       R"([{"action":"corvane_click","status":"ok","timestamp":"2025-01-01T10:00:00.000Z"},)"
       R"({"action":"corvane_hover","status":"ok","timestamp":"2025-01-01T10:00:00.100Z"}])",
       "{}", "move@0+180 click@180+120 move@100+300"},
      {"unparsable timestamp takes the cursor",
       R"([{"action":"corvane_hover","status":"ok","timestamp":"2025-01-01T10:00:00Z"},)"
       R"({"action":"corvane_hover","status":"ok","timestamp":"yesterday"},)"
       R"({"action":"corvane_hover","status":"ok","timestamp":"2025-01-01T10:00:05+01:00"}])",
       "{}", "move@0+300 move@300+300 move@0+300"},
      {"base time from the first that parses",
       R"([{"action":"corvane_hover","status":"ok"},{"action":"corvane_hover","status":"ok","timestamp":"2025-01-01T10:00:00Z"}])",
       "{}", "move@0+300 move@0+300"},
      {"earlier timestamps start at 0",
       R"([{"action":"corvane_hover","status":"ok","timestamp":"2025-01-01T10:00:01Z"},)"
       R"({"action":"corvane_hover","status":"ok","timestamp":"2025-01-01T10:00:00Z"}])",
       "{}", "move@0+300 move@0+300"},
      {"hint events, non-objects skipped",
       R"([{"status":"ok","replayHint":{"events":[{"kind":"scroll","durationMs":2.6},7,{"durationMs":"9"}]}}])",
       "{}", "scroll@0+3 wait@3+300"},
      {"default step duration", R"([{"status":"ok","replayHint":{"events":[{"kind":"a"}]}}])",
       R"({"defaultStepDurationMs":250.4})", "a@0+250"},
      {"zero default", R"([{"status":"ok","replayHint":{"events":[{"kind":"a"}]}}])",
       R"({"defaultStepDurationMs":0})", "a@0+300"},
      {"negative default", R"([{"status":"ok","replayHint":{"events":[{"kind":"a"}]}}])",
       R"({"defaultStepDurationMs":-1})", "a@0+300"},
      {"text default", R"([{"status":"ok","replayHint":{"events":[{"kind":"a"}]}}])",
       R"({"defaultStepDurationMs":"500"})", "a@0+300"},
      {"empty hint events take the fallback",
       R"([{"action":"corvane_navigate","status":"ok","replayHint":{"events":[]},"tabUrl":"https://x.example/a?b"}])",
       "{}", "navigate@0+300"},
      {"padded tool name has no fallback", R"([{"action":" corvane_click ","status":"ok"}])", "{}", ""},
      {"fallback typing carries no text", R"([{"action":"corvane_type_text","status":"ok"}])", "{}",
       "focus@0+100 type@100+120"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Timeline(Generate(c.entries, c.options)), c.want);
  }
}

TEST(GenerateReplayArtifact, EventFields) {
  // The second entry starts at 3, right after the first entry's rounded 3 ms scroll. A blank
  // action reads as "unknown". inputType and the selector are trimmed, and the selector appears
  // both on its own and in target. With a checkpoint and no verification status, the status reads
  // "captured".
  ReplayArtifact a = Generate(
      R"([{"status":"ok","replayHint":{"events":[{"kind":"scroll","durationMs":2.6}]}},)"
      R"({"action":"   ","status":"ok","checkpoints":[{"id":"c1","phase":"after_x"}],)"
      R"("replayHint":{"inputType":" paste ","events":[{"kind":"type","target":{"selector":" #a "}}]}}])");
  ASSERT_EQ(a.events.size(), 2u);
  EXPECT_EQ(
      *base::Write(a.events[0]),
      R"({"durationMs":3,"eventKind":"scroll","id":"evt-0001","inputType":null,"kind":"scroll","offsetMs":0,)"
      R"("postActionVerificationStatus":null,"selector":null,"sequence":1,)"
      R"("source":{"action":"unknown","line":null,"timestamp":null},"visualCheckpointIds":[]})");
  EXPECT_EQ(
      *base::Write(a.events[1]),
      R"({"durationMs":300,"eventKind":"type","id":"evt-0002","inputType":"paste","kind":"type","offsetMs":3,)"
      R"("postActionVerificationStatus":"captured","selector":"#a","sequence":2,)"
      R"("source":{"action":"unknown","line":null,"timestamp":null},"target":{"selector":"#a"},)"
      R"("visualCheckpointIds":["c1"]})");
  // Both entries are counted under "unknown".
  EXPECT_EQ(a.indexSummary.byAction, (sortedCountMapJSON{{"unknown", 2}}));

  // Ten thousand entries show that event ids are padded to four digits and widen beyond that:
  // evt-9999, then evt-10000.
  std::string many = "[";
  for (int i = 0; i < 10000; ++i)
    many += std::string(i ? "," : "") + R"({"status":"ok","replayHint":{"events":[{}]}})";
  many += "]";
  ReplayArtifact big = Generate(many);
  ASSERT_EQ(big.events.size(), 10000u);
  EXPECT_EQ(big.events[9998]["id"], "evt-9999");
  EXPECT_EQ(big.events[9999]["id"], "evt-10000");
}

}  // namespace
}  // namespace corvane::bridge
