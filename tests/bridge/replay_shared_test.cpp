/*
 * Drives the shared replay helpers through their HTTP routes and a few direct calls. runCases
 * posts each body, then checks the status, the body with its trailing line feed and the JSON
 * content type, so every table shares one shape. Event normalization, safe selectors and URL
 * paths, verification status, checkpoint ids and input types each get a table. The last two tests
 * call the duration, number and timestamp functions directly for edge cases that bodies reach less
 * easily.
 */
#include "bridge/replay_shared.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "bridge/http.hpp"
#include "support/api_call.hpp"

namespace corvane::bridge {
namespace {

Response post(std::string_view path, std::string body) {
  // The method is passed explicitly so each call is a POST.
  return test_support::CallApiRoute(path, std::move(body), "POST");
}

struct Case {
  std::string_view name;
  std::string body;
  int status;
  std::string_view want;  // the answer without its line feed
};

void runCases(std::string_view path, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = post(path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, std::string(c.want) + "\n");
    // Every answer, 400 errors included, must carry the JSON content type.
    EXPECT_EQ(r.get("Content-Type"), "application/json");
  }
}

// The single error body every rejected request gets, whether the JSON is unparsable, oversized or
// of the wrong shape.
constexpr std::string_view kBadBody = R"({"error":"invalid request body"})";

// A missing fallback, or one below 1, becomes 300. A present durationMs rounds half away from zero
// with a floor of 1, so 0.4 gives 1 and 2.5 gives 3. A negative or text value takes the fallback,
// and one too large for the integer range becomes 1. fallbackDurationMs must be an integer
// literal, so 1.5 and 1e2 get 400.
TEST(ReplayNormalizeEvent, Endpoint) {
  // A text kind is kept verbatim, even empty; any other kind becomes wait. text must be an object:
  // its length is rounded, clamped at 0 (a text length is 0) and shown as at most 32 stars, and
  // plain text or value is dropped. clicks rounds with a floor of 1. key is trimmed, cut to 32 and
  // dropped when blank. Modifiers keep untrimmed texts cut to 16, and the list stays even when
  // emptied. path is copied unless empty. inputType and the selector are trimmed, target keeps
  // only its selector, and other keys vanish.
  runCases(
      "/api/replay/normalize-event",
      {
          {"empty event, fallback below 1", R"({"fallbackDurationMs":0})", 200,
           R"({"durationMs":300,"kind":"wait"})"},
          {"no body keys", "{}", 200, R"({"durationMs":300,"kind":"wait"})"},
          {"null event", R"({"event":null,"fallbackDurationMs":50})", 200,
           R"({"durationMs":50,"kind":"wait"})"},
          {"tiny duration becomes 1", R"({"event":{"durationMs":0.4}})", 200,
           R"({"durationMs":1,"kind":"wait"})"},
          {"halves away from zero", R"({"event":{"durationMs":2.5}})", 200,
           R"({"durationMs":3,"kind":"wait"})"},
          {"negative takes the fallback", R"({"event":{"durationMs":-5},"fallbackDurationMs":70})", 200,
           R"({"durationMs":70,"kind":"wait"})"},
          {"text number is no number", R"({"event":{"durationMs":"120"}})", 200,
           R"({"durationMs":300,"kind":"wait"})"},
          {"huge duration is 1", R"({"event":{"durationMs":1e300}})", 200,
           R"({"durationMs":1,"kind":"wait"})"},
          {"empty kind stays", R"({"event":{"kind":""}})", 200, R"({"durationMs":300,"kind":""})"},
          {"kind is not trimmed and is escaped", R"({"event":{"kind":" a<b "}})", 200,
           R"({"durationMs":300,"kind":" a\u003cb "})"},
          {"non-text kind is wait", R"({"event":{"kind":5}})", 200, R"({"durationMs":300,"kind":"wait"})"},
          {"masked text length over 32", R"({"event":{"text":{"length":40,"value":"secret"}}})", 200,
           R"({"durationMs":300,"kind":"wait","text":{"length":40,"mode":"masked","preview":")" +
               std::string(32, '*') + R"("}})"},
          {"negative length", R"({"event":{"text":{"length":-3}}})", 200,
           R"({"durationMs":300,"kind":"wait","text":{"length":0,"mode":"masked","preview":""}})"},
          {"text length as text", R"({"event":{"text":{"length":"5"}}})", 200,
           R"({"durationMs":300,"kind":"wait","text":{"length":0,"mode":"masked","preview":""}})"},
          {"rounded length", R"({"event":{"text":{"length":2.5}}})", 200,
           R"({"durationMs":300,"kind":"wait","text":{"length":3,"mode":"masked","preview":"***"}})"},
          {"plain typed text is dropped", R"({"event":{"text":"hunter2"}})", 200,
           R"({"durationMs":300,"kind":"wait"})"},
          {"clicks 0 is 1", R"({"event":{"clicks":0}})", 200,
           R"({"clicks":1,"durationMs":300,"kind":"wait"})"},
          {"clicks 2.5 is 3", R"({"event":{"clicks":2.5}})", 200,
           R"({"clicks":3,"durationMs":300,"kind":"wait"})"},
          {"clicks as text", R"({"event":{"clicks":"2"}})", 200, R"({"durationMs":300,"kind":"wait"})"},
          {"key trimmed and cut", R"({"event":{"key":"  )" + std::string(40, 'k') + R"(  "}})", 200,
           R"({"durationMs":300,"key":")" + std::string(32, 'k') + R"(","kind":"wait"})"},
          {"blank key", R"({"event":{"key":"   "}})", 200, R"({"durationMs":300,"kind":"wait"})"},
          {"modifiers keep texts only",
           R"({"event":{"modifiers":["Control",5,""," Shift ","ABCDEFGHIJKLMNOPQRST"]}})", 200,
           R"({"durationMs":300,"kind":"wait","modifiers":["Control",""," Shift ","ABCDEFGHIJKLMNOP"]})"},
          {"modifiers not a list", R"({"event":{"modifiers":"Control"}})", 200,
           R"({"durationMs":300,"kind":"wait"})"},
          {"empty modifiers list stays", R"({"event":{"modifiers":[1]}})", 200,
           R"({"durationMs":300,"kind":"wait","modifiers":[]})"},
          {"path copied unchanged", R"({"event":{"path":" /a?b "}})", 200,
           R"({"durationMs":300,"kind":"wait","path":" /a?b "})"},
          {"empty path dropped", R"({"event":{"path":""}})", 200, R"({"durationMs":300,"kind":"wait"})"},
          {"input type trimmed", R"({"event":{"inputType":" insertText "}})", 200,
           R"({"durationMs":300,"inputType":"insertText","kind":"wait"})"},
          {"target selector trimmed", R"({"event":{"target":{"selector":" #save ","x":1}}})", 200,
           R"({"durationMs":300,"kind":"wait","target":{"selector":"#save"}})"},
          {"blank selector drops target", R"({"event":{"target":{"selector":"  "}}})", 200,
           R"({"durationMs":300,"kind":"wait"})"},
          {"target not an object", R"({"event":{"target":"#save"}})", 200,
           R"({"durationMs":300,"kind":"wait"})"},
          {"unknown keys dropped", R"({"event":{"flag":true,"value":"typed","kind":"type"}})", 200,
           R"({"durationMs":300,"kind":"type"})"},
          {"fallback with a fraction", R"({"fallbackDurationMs":1.5})", 400, kBadBody},
          {"fallback with an exponent", R"({"fallbackDurationMs":1e2})", 400, kBadBody},
          {"event as a list", R"({"event":[]})", 400, kBadBody},
          {"not JSON", "{", 400, kBadBody},
      });
}

// The value is trimmed and cut to its first 256 bytes. A missing value gives an empty result and a
// non-text one 400. A value of kStandardBodyCap bytes plus its JSON wrapper puts the body over the
// cap, which is also rejected.
TEST(ReplaySafeValues, Endpoints) {
  runCases("/api/replay/safe-selector",
           {
               {"trimmed", R"({"value":"  #a .b  "})", 200, R"({"result":"#a .b"})"},
               {"cut to 256 bytes", R"({"value":")" + std::string(300, 'x') + R"("})", 200,
                R"({"result":")" + std::string(256, 'x') + R"("})"},
               {"missing", "{}", 200, R"({"result":""})"},
               {"wrong type", R"({"value":1})", 400, kBadBody},
               {"body over the cap", R"({"value":")" + std::string(kStandardBodyCap, 'x') + R"("})", 400,
                kBadBody},
           });
  // Input is trimmed first. The scheme is lowercased, while the host keeps its case and port and
  // the path is percent-decoded. User information, query and fragment go. A URL without a host, a
  // relative path or a bad percent escape gives an empty result.
  runCases("/api/replay/safe-url-path",
           {
               {"query, fragment dropped; path decoded",
                R"({"value":"https://Example.com:8443/a%20b/c?token=1#top"})", 200,
                R"({"result":"https://Example.com:8443/a b/c"})"},
               {"user information dropped", R"({"value":" HTTP://user:pw@h.test/x "})", 200,
                R"({"result":"http://h.test/x"})"},
               {"no host", R"({"value":"about:blank"})", 200, R"({"result":""})"},
               {"relative", R"({"value":"/a/b"})", 200, R"({"result":""})"},
               {"unparsable", R"({"value":"http://h.test/%zz"})", 200, R"({"result":""})"},
               {"empty", R"({"value":""})", 200, R"({"result":""})"},
           });
}

// A trimmed postActionVerification.status, cut to 64, wins. When it is blank, a checkpoint phase
// of the after_ form gives captured, matched case-sensitively. checkpoints is read instead of
// visualCheckpoints whenever it is a list, even an empty one; a non-list lets visualCheckpoints
// through. Non-object items are skipped.
TEST(ReplayInferVerification, Endpoint) {
  runCases(
      "/api/replay/infer-verification",
      {
          {"status trimmed", R"({"entry":{"postActionVerification":{"status":"  verified "}}})", 200,
           R"({"status":"verified"})"},
          {"status cut to 64",
           R"({"entry":{"postActionVerification":{"status":")" + std::string(100, 's') + R"("}}})", 200,
           R"({"status":")" + std::string(64, 's') + R"("})"},
          {"after_ checkpoint", R"({"entry":{"checkpoints":[{"phase":"after_critical_field_group"}]}})", 200,
           R"({"status":"captured"})"},
          {"blank status falls to checkpoints",
           R"({"entry":{"postActionVerification":{"status":"  "},"visualCheckpoints":[1,{"phase":"after_x"}]}})",
           200, R"({"status":"captured"})"},
          {"phase is case-sensitive", R"({"entry":{"checkpoints":[{"phase":"AFTER_X"}]}})", 200,
           R"({"status":""})"},
          {"empty checkpoints hide visual ones",
           R"({"entry":{"checkpoints":[],"visualCheckpoints":[{"phase":"after_x"}]}})", 200,
           R"({"status":""})"},
          {"non-list checkpoints give way",
           R"({"entry":{"checkpoints":{},"visualCheckpoints":[{"phase":"after_x"}]}})", 200,
           R"({"status":"captured"})"},
          {"nothing", "{}", 200, R"({"status":""})"},
          {"entry not an object", R"({"entry":"x"})", 400, kBadBody},
      });
}

// Ids are trimmed and kept once each in first-seen order, screenshotId first. An item gives its id
// when that is a non-blank text, else its stepId; non-objects add nothing. So s9 is skipped beside
// id s1, the blank id yields s3, and the numeric id yields a repeated s2, leaving s1, s2, s3.
TEST(ReplayCheckpointIds, Endpoint) {
  runCases("/api/replay/checkpoint-ids",
           {
               {"ids, step ids, repeats",
                R"({"entry":{"screenshotId":" s1 ","checkpoints":[{"id":"s1","stepId":"s9"},{"stepId":"s2"},)"
                R"({"id":"  ","stepId":" s3"},"s4",{"id":5,"stepId":"s2"}]}})",
                200, R"({"ids":["s1","s2","s3"]})"},
               {"visual checkpoints when no list", R"({"entry":{"visualCheckpoints":[{"id":"v1"}]}})", 200,
                R"({"ids":["v1"]})"},
               {"nothing gives an empty list", R"({"entry":null})", 200, R"({"ids":[]})"},
           });
}

// The event's trimmed inputType wins. When it is blank, the replayHint object's value is used, cut
// to 32. A replayHint held as a JSON text is not parsed and yields nothing.
TEST(ReplayInferInputType, Endpoint) {
  runCases("/api/replay/infer-input-type",
           {
               {"event's own",
                R"({"event":{"inputType":"  insertText "},"entry":{"replayHint":{"inputType":"x"}}})", 200,
                R"({"inputType":"insertText"})"},
               {"hint object's",
                R"({"event":{"inputType":" "},"entry":{"replayHint":{"inputType":")" + std::string(40, 'i') +
                    R"("}}})",
                200, R"({"inputType":")" + std::string(32, 'i') + R"("})"},
               {"hint stored as text", R"({"event":{},"entry":{"replayHint":"{\"inputType\":\"x\"}"}})", 200,
                R"({"inputType":""})"},
               {"nothing", "{}", 200, R"({"inputType":""})"},
           });
}

// The arguments are presence, fallback and value. Absent, zero and NaN give the fallback. Other
// values round half away from zero with a floor of 1, and 9.3e18, beyond the signed 64-bit range,
// gives 1.
TEST(ReplayRules, DurationAndNumbers) {
  EXPECT_EQ(ToDurationMs(false, 300, 50), 300);
  EXPECT_EQ(ToDurationMs(true, 300, 0), 300);
  EXPECT_EQ(ToDurationMs(true, 300, std::nan("")), 300);
  EXPECT_EQ(ToDurationMs(true, 300, 0.49), 1);
  EXPECT_EQ(ToDurationMs(true, 300, 1.5), 2);
  EXPECT_EQ(ToDurationMs(true, 300, 9.3e18), 1);

  // JSON numbers and raw numeric text are read, while quoted text, infinity and booleans are not.
  // extractFiniteFloat on a non-object yields nothing.
  EXPECT_EQ(FiniteFloat(base::Json(7)), 7.0);
  EXPECT_EQ(FiniteFloat(base::RawValue("12.5")), 12.5);
  EXPECT_FALSE(FiniteFloat(base::RawValue("\"12\"")));
  EXPECT_FALSE(FiniteFloat(base::Json(std::numeric_limits<double>::infinity())));
  EXPECT_FALSE(FiniteFloat(base::Json(true)));
  EXPECT_FALSE(extractFiniteFloat(base::Json::array(), "x"));

  // Huge counts saturate instead of overflowing.
  auto e = NormalizeReplayEvent({{"clicks", 1e300}, {"text", {{"length", 1e300}}}}, 300);
  EXPECT_EQ(e["clicks"], std::numeric_limits<std::int64_t>::max());
  // The length saturates too, and the preview stays capped at 32 stars.
  EXPECT_EQ(e["text"]["preview"], std::string(32, '*'));
}

TEST(ReplayRules, Timestamps) {
  struct TsCase {
    std::string_view text;
    std::optional<std::int64_t> want;
  };
  // Only texts with a T separator, seconds and a Z or numeric offset parse, and an offset is moved
  // to UTC. Fractions of any length are cut to milliseconds, not rounded, so .1239 gives 123.
  const TsCase cases[] = {
      {"2024-05-01T10:20:30Z", 1714558830000},
      {"2024-05-01T10:20:30.1239Z", 1714558830123},
      {"2024-05-01T12:20:30.5+02:00", 1714558830500},
      {"2024-05-01T10:20:30.123456789Z", 1714558830123},
      {"1969-12-31T23:59:59.9995Z", -1},  // cut toward the earlier millisecond
      {"2024-05-01 10:20:30Z", std::nullopt},
      {" 2024-05-01T10:20:30Z", std::nullopt},  // not trimmed
      {"2024-05-01T10:20:30", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ToTimestampMs(c.text), c.want);
  }
}

}  // namespace
}  // namespace corvane::bridge
