/*
 * Tests the bridge's message signing: fixed signPayload vectors, the compact JSON text that
 * signedPayloadJSON builds for signing, and verifySignature's checks on hex form and timestamp
 * window. They also check that verifyReplySignature agrees with signing the built payload, and
 * cover the HexMatches and SignatureMatches helpers underneath. Each test loops a case table under
 * SCOPED_TRACE, so a failure names its case. A payload passes only when its secret, payload text,
 * timestamp and hex all agree and the timestamp lies within the skew window of "now".
 */
#include "bridge/auth.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.hpp"

namespace corvane::bridge {
namespace {

using base::Json;

// Each vector pins signPayload's exact lowercase hex output for one secret, payload and timestamp.
// The cases cover a negative and a zero timestamp, a secret holding raw UTF-8 bytes, and an empty
// payload, so any change to how the signed message is assembled or encoded changes these strings.
TEST(SignPayload, KnownVectors) {
  struct Case {
    std::string_view name, secret, payload;
    std::int64_t timestamp;
    std::string_view want;
  };
  const Case cases[] = {
      {"heartbeat", "secret", R"({"type":"heartbeat"})", 1700000000000,
       "c7cd22cadea3d57bca670df4087e696c01924a45357cc7061dfbc89a23f95c43"},
      {"empty object", "secret", "{}", 1700000000000,
       "8399216d111287e3bb28e25c0f4f31dffdf831c68c9ee2b96c2f67c9b81d341b"},
      {"negative timestamp, UTF-8 key", "s3cr\xc3\xa9t", "payload", -5,
       "4ff3feb16a469b99a4e13edd8f1eaf5efdd7494a3f73d5db5166583504c7607b"},
      {"zero timestamp, empty payload", "k", "", 0,
       "6b4a4b8b3c40f1e8f53a3d36682e5f99f7ad2ac1df1c93dfe336f329167641e7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signPayload(c.secret, c.payload, c.timestamp), c.want);
  }
}

// Items alternate key and value and are written in the given order. An odd count drops every item
// and writes "{}", and repeated keys are all kept.
TEST(SignedPayloadJSON, KeepsItemOrderAndCanonicalValues) {
  // Keys go in as b then a, so the "params sorted" case shows that a nested Json object is written
  // with sorted keys, unlike the top-level item list.
  Json params = Json::object();
  params["b"] = 1;
  params["a"] = "x";
  struct Case {
    std::string_view name;
    std::vector<Json> items;
    std::string_view want;
  };
  const Case cases[] = {
      {"heartbeat", {"type", "heartbeat"}, R"({"type":"heartbeat"})"},
      {"hello keeps order",
       {"type", "hello", "agent", "corvane", "version", "4.0.0"},
       R"({"type":"hello","agent":"corvane","version":"4.0.0"})"},
      {"empty", {}, "{}"},
      {"odd count writes nothing", {"type", "request", "id", 5, "action"}, "{}"},
      {"duplicates kept", {"a", 1, "a", 2}, R"({"a":1,"a":2})"},
      {"raw compacted, key order kept",
       {"result", base::RawValue("{ \"b\" : 1,\n\t\"a\" : [ 1 , 2 ] }")},
       R"({"result":{"b":1,"a":[1,2]}})"},
      {"raw strings and numbers untouched",
       {"result", base::RawValue(R"( {"t" : "a\u003cb", "n" : 1.50} )")},
       R"({"result":{"t":"a\u003cb","n":1.50}})"},
      {"params sorted", {"params", params}, R"({"params":{"a":"x","b":1}})"},
      {"absent params", {"params", nullptr}, R"({"params":null})"},
      {"absent raw", {"result", base::RawValue("")}, R"({"result":null})"},
      {"invalid raw nulls only that value",
       {"result", base::RawValue("{bad"), "id", 7},
       R"({"result":null,"id":7})"},
      {"no HTML escaping", {"text", "a<b&c>d/e"}, R"({"text":"a<b&c>d/e"})"},
      {"integers", {"id", std::int64_t{-9007199254740993}, "n", 0}, R"({"id":-9007199254740993,"n":0})"},
      {"doubles",
       {"a", 5.0, "b", 0.1, "c", 1e21, "d", 1e-7, "e", 1.5e300, "f", 1e-6, "g", -0.0},
       R"({"a":5,"b":0.1,"c":1e+21,"d":1e-7,"e":1.5e+300,"f":0.000001,"g":-0})"},
      {"NaN becomes null", {"x", std::nan(""), "y", true}, R"({"x":null,"y":true})"},
      {"infinite inside an object nulls the object",
       {"p", Json{{"a", 1}, {"b", std::numeric_limits<double>::infinity()}}},
       R"({"p":null})"},
      {"escapes",
       {"s", "q\"b\\\b\f\n\r\t\x01\x1f\xe2\x80\xa8\xe2\x80\xa9"},
       R"({"s":"q\"b\\\b\f\n\r\t\u0001\u001f\u2028\u2029"})"},
      {"bad UTF-8",
       {"s",
        "a\xff"
        "b"},
       R"({"s":"a\ufffdb"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signedPayloadJSON(c.items), c.want);
  }
}

// Because an odd count yields "{}", the signature covers the empty object: the expected hex equals
// the "empty object" vector above, with the same secret and timestamp.
TEST(SignedPayloadJSON, OddCountSignatureCoversEmptyObject) {
  auto payload = signedPayloadJSON({"type", "hello", "agent", "x", "version"});
  EXPECT_EQ(signPayload("secret", payload, 1700000000000),
            "8399216d111287e3bb28e25c0f4f31dffdf831c68c9ee2b96c2f67c9b81d341b");
}

// Only the exact hex passes, in either letter case and with no blanks around it, from the same
// secret and signed over the stated timestamp. That timestamp may be at most 30000 ms from now in
// either direction, inclusive.
TEST(VerifySignature, SignatureFormAndWindow) {
  constexpr std::int64_t now = 1700000000000;
  // With kMin against kMax, a plain now - timestamp would overflow int64. The "extremes" cases
  // expect false, so the window check must not wrap, while the near-top and near-bottom pairs lie
  // exactly 30000 apart and pass.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::string payload = R"({"type":"heartbeat"})";
  // Signs the fixed payload with "secret" at a chosen timestamp, so a case can sign over one
  // timestamp and claim another.
  auto sig = [&](std::int64_t ts) { return signPayload("secret", payload, ts); };
  // Goes through unsigned char because std::toupper is undefined for negative char values.
  auto upper = [](std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  };
  struct Case {
    std::string_view name;
    std::string signature;
    std::int64_t timestamp, now;
    bool want;
  };
  const Case cases[] = {
      {"exact", sig(now), now, now, true},
      {"upper-case hex", upper(sig(now)), now, now, true},
      {"trailing blank", sig(now) + " ", now, now, false},
      {"leading blank", " " + sig(now), now, now, false},
      {"empty", "", now, now, false},
      {"odd length", sig(now).substr(1), now, now, false},
      {"shorter", sig(now).substr(2), now, now, false},
      {"longer", sig(now) + "00", now, now, false},
      {"non-hex", "zz" + sig(now).substr(2), now, now, false},
      {"other secret", signPayload("other", payload, now), now, now, false},
      {"signed over another timestamp", sig(now + 1), now, now, false},
      {"30000 ms old", sig(now - 30000), now - 30000, now, true},
      {"30000 ms ahead", sig(now + 30000), now + 30000, now, true},
      {"30001 ms old", sig(now - 30001), now - 30001, now, false},
      {"30001 ms ahead", sig(now + 30001), now + 30001, now, false},
      {"extremes do not overflow", sig(kMin), kMin, kMax, false},
      {"extremes the other way", sig(kMax), kMax, kMin, false},
      {"near the top", sig(kMax), kMax, kMax - 30000, true},
      {"near the bottom", sig(kMin), kMin, kMin + 30000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verifySignature("secret", payload, c.signature, c.timestamp, c.now), c.want);
  }
}

// The reply check signs the result where it lies when it is compact: it must accept and refuse
// exactly what checking the built payload text does.
TEST(VerifyReplySignature, AgreesWithThePayloadText) {
  struct Case {
    std::string_view name, result;
  };
  const Case cases[] = {
      {"compact", R"({"success":true,"dataUrl":"data:image/png;base64,iVBORw0KGgo="})"},
      {"with space between tokens", "{ \"a\" : [1, 2],\n \"b\": \"x y\" }"},
      {"html characters stay", R"({"t":"<a&b>"})"},
      {"line separator stays", "[\"\xE2\x80\xA8\"]"},
      {"absent", ""},
      {"null", "null"},
  };
  constexpr std::int64_t ts = 1700000000000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty result is put into the payload as JSON null, the same as the "absent raw" case, so
    // both checks see identical text.
    base::RawSpan result{c.result};
    // The signed payload is {"id":42,"result":...}. verifyReplySignature gets the id and result
    // separately and must reach the same verdict, so each line below changes one input: id,
    // secret, timestamp or hex length.
    const std::string payload = signedPayloadJSON(
        {"id", 42, "result", result.empty() ? Json(nullptr) : base::RawValue(std::string(result.text))});
    const std::string good = signPayload("secret", payload, ts);
    EXPECT_TRUE(verifySignature("secret", payload, good, ts, ts));
    EXPECT_TRUE(verifyReplySignature("secret", 42, result, good, ts, ts));
    EXPECT_FALSE(verifyReplySignature("secret", 43, result, good, ts, ts));
    EXPECT_FALSE(verifyReplySignature("other", 42, result, good, ts, ts));
    EXPECT_FALSE(verifyReplySignature("secret", 42, result, good, ts + 1, ts));
    EXPECT_FALSE(verifyReplySignature("secret", 42, result, good.substr(2), ts, ts));
    // stale lies 5000 ms past the window's far edge.
    const std::int64_t stale = ts - kSignatureMaxSkewMs - 5000;
    EXPECT_FALSE(
        verifyReplySignature("secret", 42, result, signPayload("secret", payload, stale), stale, ts));
    // The reply's window is the link's: inclusive at 30000 ms either way.
    for (const std::int64_t skew : {-kSignatureMaxSkewMs, kSignatureMaxSkewMs}) {
      EXPECT_TRUE(verifyReplySignature("secret", 42, result, signPayload("secret", payload, ts + skew),
                                       ts + skew, ts));
      // Steps one millisecond past the boundary on the side of skew, e.g. skew -30000 gives ts -
      // 30001.
      const std::int64_t outside = ts + skew + (skew < 0 ? -1 : 1);
      EXPECT_FALSE(
          verifyReplySignature("secret", 42, result, signPayload("secret", payload, outside), outside, ts));
    }
  }
}

// The link passes the wall clock as "now".
TEST(VerifySignature, AgainstTheWallClock) {
  // now is read once for the signing timestamps, while verify reads the clock again. The 20000 ms
  // case leaves slack for time passing between the reads, and 120000 ms falls outside the window
  // both ways.
  const auto now = base::NowUnixMillis();
  auto verify = [](std::int64_t ts) {
    return verifySignature("secret", "{}", signPayload("secret", "{}", ts), ts, base::NowUnixMillis());
  };
  EXPECT_TRUE(verify(now));
  EXPECT_TRUE(verify(now - 20000));
  EXPECT_FALSE(verify(now - 120000));
  EXPECT_FALSE(verify(now + 120000));
}

// Every signature comparison ends in HexMatches: the given hex in either case must decode to exactly the
// expected bytes, and nothing matches an empty expected value (not even an empty signature).
TEST(HexMatches, DecodesTheGivenSideOnly) {
  // expected holds the raw bytes 0x0a and 0xff, so only hex that decodes to exactly these two
  // bytes matches.
  const std::string bytes("\x0a\xff", 2);
  struct Case {
    std::string_view name, expected, given;
    bool want;
  };
  // "expected given as hex" fails because expected is compared as bytes: the text "0aff" is four
  // bytes, and the decoded given is two.
  const Case cases[] = {
      {"lower case", bytes, "0aff", true},       {"upper case", bytes, "0AFF", true},
      {"one bit differs", bytes, "0afe", false}, {"first byte differs", bytes, "1aff", false},
      {"shorter", bytes, "0a", false},           {"longer", bytes, "0aff00", false},
      {"odd length", bytes, "0af", false},       {"blank inside", bytes, "0a ff", false},
      {"trailing blank", bytes, "0aff ", false}, {"expected given as hex", "0aff", "0aff", false},
      {"empty expected", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexMatches(c.expected, c.given), c.want);
  }
}

// The pieces are hashed as one text: where they are cut does not matter, but every byte does.
TEST(SignatureMatches, PiecesAreOneMessage) {
  const std::string whole = signPayload("secret", "payload", 1700000000000);
  // The signed message is the decimal timestamp, a '.', then the payload, as this single piece
  // matching signPayload shows.
  EXPECT_TRUE(SignatureMatches("secret", {"1700000000000.payload"}, whole));
  // Empty pieces add nothing, so this split yields the same bytes.
  EXPECT_TRUE(SignatureMatches("secret", {"1700000000000", ".", "pay", "", "load"}, whole));
  // Without the '.' the bytes differ, so the separator is part of what is signed.
  EXPECT_FALSE(SignatureMatches("secret", {"1700000000000", "payload"}, whole));
  EXPECT_FALSE(SignatureMatches("other", {"1700000000000.payload"}, whole));
}

}  // namespace
}  // namespace corvane::bridge
