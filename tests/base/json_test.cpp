/*
 * Exercises base's JSON layer: the writer's escaping, number formatting and key order, typed
 * decoding through jsonFields records, raw values and spans, and limits on size and depth. The
 * members-only reader and the text index are each checked against a full scan, on fixed cases and
 * on random, often damaged documents. Later groups cover compacting, the plain-text test for long
 * texts, and splitting written output around long plain texts. Every expected output is compared
 * through W, so a writer error shows its message.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

namespace corvane::base {
namespace {

// On error, returns the message behind a prefix rather than an empty string, so a failing
// comparison shows why Write refused.
std::string W(const Json& v, WriteOptions o = {}) {
  auto r = Write(v, o);
  return r ? *r : "ERROR: " + r.error().message();
}

// Every input is written twice: with HTML escaping on, the default, and with it off. Only <, > and
// & differ between the two forms. Controls, separators and bad bytes are escaped either way.
TEST(JsonWriter, Escapes) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string html, plain;
  };
  // Each invalid byte becomes its own replacement escape. A stray lead byte at the end counts as
  // one, and the three bytes of an encoded surrogate give three.
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")",
       R"("\u0001\u001f\u0000")"},
      {"html", "<a>&", R"("\u003ca\u003e\u0026")", R"("<a>&")"},
      {"separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"solidus and del", "/\x7f", "\"/\x7f\"", "\"/\x7f\""},
      {"bad utf8", "a\xff\xc3", R"("a\ufffd\ufffd")", R"("a\ufffd\ufffd")"},
      {"surrogate bytes", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"valid multibyte", "é€😀", "\"é€😀\"", "\"é€😀\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(W(c.input), c.html);
    EXPECT_EQ(W(c.input, {.escapeHTML = false}), c.plain);
  }
}

// Doubles are written in their shortest round-trip form. Plain notation is used from 1e-6 up to
// below 1e21, and an exponent outside that range. Example: 1e20 is written out in full but 1e21
// becomes 1e+21, and 1e-6 gives 0.000001 but 1e-7 stays 1e-7. Negative zero keeps its sign.
TEST(JsonWriter, Numbers) {
  struct Case {
    double v;
    std::string_view want;
  };
  const Case cases[] = {{5, "5"},
                        {0.1, "0.1"},
                        {1e21, "1e+21"},
                        {1e-7, "1e-7"},
                        {1e-6, "0.000001"},
                        {123456789012, "123456789012"},
                        {-0.0, "-0"},
                        {0, "0"},
                        {1.5e300, "1.5e+300"},
                        {1e20, "100000000000000000000"},
                        {-2.5e-9, "-2.5e-9"},
                        {0.30000000000000004, "0.30000000000000004"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(W(Json(c.v)), c.want);
  }
  // The integer extremes of both widths are written exactly, not through a double.
  EXPECT_EQ(W(Json(std::int64_t{-9223372036854775807LL - 1})), "-9223372036854775808");
  EXPECT_EQ(W(Json(std::uint64_t{18446744073709551615ULL})), "18446744073709551615");
  // NaN and infinity have no JSON form, so Write fails, also when the value sits inside an array.
  EXPECT_FALSE(Write(Json(std::nan(""))));
  EXPECT_FALSE(Write(Json::array({1, std::numeric_limits<double>::infinity()})));
}

TEST(JsonWriter, MapsSortedRawKeptIndented) {
  // Object keys come out sorted by byte, so "B" precedes "a".
  Json m = {{"b", 1}, {"a", {{"z", true}, {"y", nullptr}}}, {"B", "x"}};
  EXPECT_EQ(W(m), R"({"B":"x","a":{"y":null,"z":true},"b":1})");
  // A raw value is compacted but not reordered or reformatted. Its members keep their order, 1.50
  // keeps its trailing zero, and HTML escaping still applies to its texts.
  m["raw"] = RawValue(" { \"b\" : 1.50 ,\n \"a\" : \"<\" } ");
  EXPECT_EQ(W(m), R"({"B":"x","a":{"y":null,"z":true},"b":1,"raw":{"b":1.50,"a":"\u003c"}})");
  EXPECT_EQ(W(m["raw"], {.escapeHTML = false}), R"({"b":1.50,"a":"<"})");
  // Raw text that does not parse fails the whole write; an empty raw value writes null.
  EXPECT_FALSE(Write(RawValue("{bad")));
  EXPECT_EQ(W(RawValue("")), "null");
  // Indented output uses two spaces per level and a space after each colon. Empty containers stay
  // on one line.
  EXPECT_EQ(W(Json{{"a", Json::array()}, {"b", Json::object()}, {"c", {1, 2}}}, {.indent = true}),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    2\n  ]\n}");
}

// A key is written with its comma and colon: plain ones in one step, the rest escaped as texts are, in
// compact and indented output alike.
TEST(JsonWriter, KeysAsTexts) {
  // Long enough to take a plain key past the short form, as the third case's name says.
  const std::string longKey(70, 'k');
  struct Case {
    std::string_view name;
    std::string key;
    std::string html, plain;
  };
  // The last case puts a control byte after 70 plain bytes, so an escape met after a long plain
  // run must still be written.
  const Case cases[] = {
      {"plain", "action", R"("action")", R"("action")"},
      {"empty", "", R"("")", R"("")"},
      {"plain past the short form", longKey, "\"" + longKey + "\"", "\"" + longKey + "\""},
      {"quote", "a\"b", R"("a\"b")", R"("a\"b")"},
      {"html", "<k>", R"("\u003ck\u003e")", R"("<k>")"},
      {"multibyte", "é", "\"é\"", "\"é\""},
      {"control after a long run", longKey + "\n", "\"" + longKey + "\\n\"", "\"" + longKey + "\\n\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each key is written under all four combinations of HTML escaping and indentation.
    for (bool html : {true, false}) {
      const std::string& quoted = html ? c.html : c.plain;
      for (bool indent : {false, true}) {
        JsonWriter w({.escapeHTML = html, .indent = indent});
        w.beginObject();
        // A member before the key under test makes the writer emit the separating comma before
        // that key.
        w.key("first");
        w.integer(1);
        w.key(c.key);
        w.string("v");
        w.endObject();
        auto out = w.take();
        ASSERT_TRUE(out);
        // Compact output has no spaces. Indented output puts a newline and two spaces before each
        // member, and ": " between key and value.
        EXPECT_EQ(*out, indent ? "{\n  \"first\": 1,\n  " + quoted + ": \"v\"\n}"
                               : "{\"first\":1," + quoted + ":\"v\"}");
      }
    }
  }
}

// A nested record for Req's array member; its one field is matched by name when decoded.
struct Inner {
  std::string name;
  static constexpr auto jsonFields() { return std::tuple{Field("name", &Inner::name)}; }
};
// Has one member of each kind decoded here: text, 64-bit integer, double, bool, generic value,
// optional that is omitted when empty, vector of records, and raw text.
struct Req {
  std::string value;
  std::int64_t count = 0;
  double ratio = 0;
  bool on = false;
  Json extra;
  std::optional<std::string> maybe;
  std::vector<Inner> items;
  RawJSON raw;
  static constexpr auto jsonFields() {
    return std::tuple{Field("value", &Req::value), Field("count", &Req::count),
                      Field("ratio", &Req::ratio), Field("on", &Req::on),
                      Field("extra", &Req::extra), OmitEmpty("maybe", &Req::maybe),
                      Field("items", &Req::items), Field("raw", &Req::raw)};
  }
};

TEST(JsonDecode, Records) {
  // The input also holds a case-variant duplicate, an unknown member, a number too big for an
  // integer in the generic value, and text after the closing brace, which Decode leaves unread.
  auto r = Decode<Req>(
      R"({"VALUE":"x","value":"y","Count":7,"ratio":1e2,"on":true,"extra":{"n":12345678901234567890},
      "unknown":[1,{"a":2}],"items":[{"NAME":"i"}],"raw": {"b" : 1 , "a":2}, "maybe":null} trailing garbage)");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->value, "y");  // exact name wins over a case-insensitive one
  EXPECT_EQ(r->count, 7);
  EXPECT_EQ(r->ratio, 100);
  EXPECT_TRUE(r->on);
  EXPECT_EQ(W(r->extra), R"({"n":12345678901234567000})");  // generic numbers are doubles
  // A null for an optional leaves it empty.
  EXPECT_FALSE(r->maybe);
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0].name, "i");
  // Raw keeps the member's text from its first to its last byte, inner spaces included, without
  // the space before it.
  EXPECT_EQ(r->raw.text, R"({"b" : 1 , "a":2})");
  // Encode follows jsonFields order, not sorted order. It drops the empty optional and compacts
  // the raw value while keeping its member order.
  EXPECT_EQ(
      *Encode(*r),
      R"({"value":"y","count":7,"ratio":100,"on":true,"extra":{"n":12345678901234567000},"items":[{"name":"i"}],"raw":{"b":1,"a":2}})");
}

// Integer fields are strict: a quoted number, a fraction or exponent even for a whole value, and
// anything past the 64-bit maximum all fail, though the double field accepted 1e2 above. Text
// fields refuse arrays. Raw control bytes, unknown escapes and leading zeros fail as syntax.
TEST(JsonDecode, Failures) {
  struct Case {
    std::string_view name, body;
  };
  const Case cases[] = {
      {"empty", ""},
      {"blank", "  \n"},
      {"malformed", "{\"value\":"},
      {"text for a number", R"({"count":"5"})"},
      {"fraction for an integer", R"({"count":5.0})"},
      {"exponent for an integer", R"({"count":1e2})"},
      {"out of range integer", R"({"count":9223372036854775808})"},
      {"array for an object", R"([1,2])"},
      {"array for a text", R"({"value":["x"]})"},
      {"number too large", R"({"ratio":1e400})"},
      {"raw control char", "{\"value\":\"a\nb\"}"},
      {"bad escape", R"({"value":"\q"})"},
      {"leading zero", R"({"count":01})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Decode<Req>(c.body));
  }
  // Empty input reports a plain end of file, while input cut inside a value reports an unexpected
  // end.
  EXPECT_EQ(Decode<Req>("").error().message(), "EOF");
  EXPECT_EQ(Decode<Req>("{").error().message(), "unexpected EOF");
  EXPECT_EQ(Decode<Req>("x").error().message(), "invalid character 'x' looking for beginning of value");
}

// Beyond a double's range: too small reads as zero (keeping the sign), too large fails, for the
// generic reader and for a typed field alike.
TEST(JsonDecode, NumbersPastTheRangeOfADouble) {
  struct Case {
    std::string name, number;
    std::optional<std::string> want;  // as written back; none: a decoding error
  };
  // 400 zeros push a number written without an exponent past a double's range in either direction.
  const std::string zeros400(400, '0');
  // Example: 1 followed by 400 zeros, with e-500, is 1e400 times 1e-500, which is 1e-100 and in
  // range. So a long mantissa must be scaled by its exponent before the range test. 0.00001e320 is
  // 1e315 and fails, though its exponent alone looks small.
  const std::vector<Case> cases = {
      {"too small", "1e-400", "0"},
      {"too small, negative", "-1e-400", "-0"},
      {"too small, capital E and fraction", "2.5E-999", "0"},
      {"too small without an exponent", "0." + zeros400 + "1", "0"},
      {"too small, huge exponent", "1e-99999999999999999999", "0"},
      {"below the smallest subnormal", "2e-324", "0"},
      {"smallest subnormal", "5e-324", "5e-324"},
      {"subnormal", "1.5e-320", "1.5e-320"},
      {"long mantissa, small exponent", "1" + zeros400 + "e-500", "1e-100"},
      {"too large", "1e400", std::nullopt},
      {"too large, negative", "-1.8e308", std::nullopt},
      {"too large without an exponent", "1" + zeros400, std::nullopt},
      {"too large, huge exponent", "1e99999999999999999999", std::nullopt},
      {"too large from a small-looking fraction", "0.00001e320", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same number is read four ways: inside an array by the generic reader, alone by the exact
    // reader, into the double field, and inside the generic member of a record.
    auto generic = ParseJSON("[" + c.number + "]");
    auto exact = ParseJSONExact(c.number);
    auto typed = Decode<Req>(R"({"ratio":)" + c.number + "}");
    auto inRecord = Decode<Req>(R"({"extra":{"n":)" + c.number + "}}");
    if (!c.want) {
      EXPECT_FALSE(generic);
      EXPECT_FALSE(exact);
      EXPECT_FALSE(typed);
      EXPECT_FALSE(inRecord);
      continue;
    }
    ASSERT_TRUE(generic) << generic.error().message();
    ASSERT_TRUE(exact) << exact.error().message();
    ASSERT_TRUE(typed) << typed.error().message();
    ASSERT_TRUE(inRecord) << inRecord.error().message();
    EXPECT_EQ(W(*generic), "[" + *c.want + "]");
    EXPECT_EQ(W(*exact), *c.want);
    // The typed field holds a double, so it is written with FormatNumber rather than W.
    EXPECT_EQ(FormatNumber(typed->ratio), *c.want);
    EXPECT_EQ(W(inRecord->extra), R"({"n":)" + *c.want + "}");
  }
}

// A raw value that is null is present; only an absent key leaves it empty.
TEST(JsonDecode, RawNullIsAPresentValue) {
  struct Case {
    std::string name, body, wantText, wantEncoded;
  };
  // An absent key leaves the text empty, and Encode writes null for it. A present null or empty
  // string keeps its own text.
  const std::vector<Case> cases = {
      {"absent", R"({})", "", "null"},
      {"null", R"({"raw":null})", "null", "null"},
      {"null with blanks", R"({"raw" :  null })", "null", "null"},
      {"object", R"({"raw":{"a": 1}})", R"({"a": 1})", R"({"a":1})"},
      {"empty text", R"({"raw":""})", R"("")", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decode<Req>(c.body);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->raw.text, c.wantText);
    auto encoded = Encode(*r);
    ASSERT_TRUE(encoded);
    // raw is Req's last field, so the check looks at the end of the encoded output.
    EXPECT_TRUE(encoded->ends_with(R"("raw":)" + c.wantEncoded + "}")) << *encoded;
  }
}

// A span reads the same text as RawJSON, as a view into the decoded text itself.
TEST(JsonDecode, RawSpanPointsIntoTheText) {
  struct Spans {
    // Holds a view into the input, so the decoded text must outlive the record; here c.body lives
    // through each iteration.
    RawSpan raw;
    std::string after;
    static constexpr auto jsonFields() {
      return std::tuple{Field("raw", &Spans::raw), Field("after", &Spans::after)};
    }
  };
  struct Case {
    std::string name, body, wantText;
  };
  // The object case holds a closing brace inside a string, so the span's end must come from
  // parsing, not from the first brace met. The text case keeps its escapes undecoded.
  const std::vector<Case> cases = {
      {"absent", R"({"after":"x"})", ""},
      {"null", R"({"raw":null,"after":"x"})", "null"},
      {"null with blanks", R"({"raw" :  null ,"after":"x"})", "null"},
      {"object with blanks", R"({"raw":{"a": [1, "}"]} ,"after":"x"})", R"({"a": [1, "}"]})"},
      {"text with escapes", R"({"raw":"a\"b\u002c","after":"x"})", R"("a\"b\u002c")"},
      {"number", R"({"raw":-1.5e3,"after":"x"})", "-1.5e3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decode<Spans>(c.body);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->raw.text, c.wantText);
    EXPECT_EQ(r->after, "x");  // decoding goes on after the span
    // An absent span is empty, so only present spans are checked to lie inside the body.
    if (!r->raw.empty()) {
      EXPECT_GE(r->raw.text.data(), c.body.data());
      EXPECT_LE(r->raw.text.data() + r->raw.text.size(), c.body.data() + c.body.size());
    }
  }
}

TEST(JsonDecode, NullsAndUtf8) {
  // Nulls are given for a text and an integer field. The generic member holds a bad byte, a lone
  // high surrogate, an escaped A and a surrogate pair.
  auto r = Decode<Req>("{\"value\":null,\"count\":null,\"extra\":\"a\xff\\ud800\\u0041\\ud83d\\ude00\"}");
  ASSERT_TRUE(r);
  // A null leaves the text field empty.
  EXPECT_EQ(r->value, "");
  // The bad byte and the lone surrogate each become one replacement character, and the pair joins
  // into a single four-byte character.
  EXPECT_EQ(r->extra.get<std::string>(),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "A\xF0\x9F\x98\x80");
}

TEST(JsonDecode, CapBoundary) {
  // Example: the 10-byte prefix, the filler and the 2 closing bytes make exactly 1048576 bytes,
  // the cap.
  std::string body = R"({"value":")";
  body += std::string(1048576 - body.size() - 2, 'x');
  body += "\"}";
  ASSERT_EQ(body.size(), 1048576u);
  EXPECT_TRUE(Decode<Req>(body, {.cap = 1048576}));
  // Decoding stops at the end of the first value, so bytes past the cap that follow it are never
  // read.
  EXPECT_TRUE(Decode<Req>(body + "   trailing past the cap", {.cap = 1048576}));
  std::string over = body;
  over.insert(over.size() - 2, "y");
  // One more byte inside the value crosses the cap, and the error carries the HTTP body-too-large
  // message.
  EXPECT_EQ(Decode<Req>(over, {.cap = 1048576}).error().message(), "http: request body too large");
  // A cap of 3 is below the 5-byte number, so decoding fails.
  EXPECT_FALSE(Decode<Json>("12345", {.cap = 3}));
}

TEST(JsonDecode, DepthLimit) {
  // 10000 levels of nesting are accepted, and writing them back gives the same 20000 brackets.
  std::string ok = std::string(10000, '[') + std::string(10000, ']');
  auto v = ParseJSON(ok);
  ASSERT_TRUE(v);
  EXPECT_EQ(W(*v).size(), 20000u);
  std::string deep = std::string(10001, '[') + std::string(10001, ']');
  // One more level fails with the depth message.
  EXPECT_EQ(ParseJSON(deep).error().message(), "exceeded max depth");
  std::string huge(1000000, '[');
  // A million opening brackets with no closing ones also fail.
  EXPECT_FALSE(ParseJSON(huge));
}

// The members-only reader against the whole parse: the same verdict and error, and for an object the same
// value under each named key.
void ExpectSameAsWholeParse(const std::string& text) {
  // Keys looked for in every comparison; the random documents use these names too, along with an
  // escaped spelling and variants.
  static constexpr std::string_view kKeys[] = {"url", "count", "tabUrl"};
  auto whole = ParseJSON(text);
  auto part = ParseJSONMembers(text, kKeys);
  // Both readers must succeed or fail together. On a mismatch, the printed message is the error of
  // the one that failed.
  ASSERT_EQ(whole.has_value(), part.has_value())
      << (whole ? part.error().message() : whole.error().message());
  if (!whole) {
    // Failing texts must fail with the same message, not just both fail.
    EXPECT_EQ(part.error().message(), whole.error().message());
    return;
  }
  // A valid non-object, such as an array or a number, must come back whole from the members
  // reader.
  if (!whole->is_object()) {
    EXPECT_EQ(W(*part), W(*whole));
    return;
  }
  ASSERT_TRUE(part->is_object());
  // The expected object holds only the named keys found by the full parse, which keeps the last
  // value of a repeated key and matches keys in exact case.
  Json kept = Json::object();
  for (std::string_view k : kKeys) {
    if (auto it = whole->find(k); it != whole->end()) kept[std::string(k)] = *it;
  }
  EXPECT_EQ(W(*part), W(kept));
}

// The same reader for a text already scanned whole: what it learnt decides as the scan of the value would.
void ExpectIndexedSameAsScanned(const std::string& text) {
  static constexpr std::string_view kKeys[] = {"url", "count", "tabUrl"};
  TextIndex index;
  // Indexing reports validity exactly as the validity check does.
  ASSERT_EQ(IndexJSON(text, index), IsValidJSON(text));
  // Only valid texts are read with an index. A valid text can still fail to read, for example one
  // holding a number past a double's range, so both outcomes are compared.
  if (!IsValidJSON(text)) return;
  auto scanned = ParseJSONMembers(text, kKeys);
  auto indexed = ParseJSONMembers(text, kKeys, index);
  ASSERT_EQ(scanned.has_value(), indexed.has_value());
  if (scanned) {
    EXPECT_EQ(W(*indexed), W(*scanned));
  } else {
    EXPECT_EQ(indexed.error().message(), scanned.error().message());
  }
}

TEST(ParseJSONMembers, DecidesAsTheWholeParse) {
  struct Case {
    std::string name, text;
  };
  // 70000 bytes of plain text for the long-text cases, read both with and without an index.
  const std::string big(70000, 'A');
  // Several cases put errors inside members the reader skips. Skipping must still reject bad
  // syntax, escapes, control bytes, excess depth and out-of-range numbers, or it would disagree
  // with the full parse.
  const std::vector<Case> cases = {
      {"named members kept, others skipped", R"({"url":"u","x":[1,{"y":2}],"count":3,"tabUrl":null})"},
      {"no named member", R"({"a":1,"b":"c"})"},
      {"empty object", "{}"},
      {"last of a repeated key", R"({"url":"first","url":"second","count":1,"count":{"n":[2]}})"},
      {"escaped key names a member", R"({"u\u0072l":"escaped","c\u006funt":7})"},
      {"keys differ only in case", R"({"URL":"upper","Count":1})"},
      {"out of range in a skipped member", R"({"url":"u","other":[1e400]})"},
      {"out of range in a kept member", R"({"count":-1.8e308})"},
      {"out of range without an exponent", R"({"x":1)" + std::string(400, '0') + "}"},
      {"long number in range", R"({"x":1)" + std::string(300, '0') + ",\"count\":2}"},
      {"too small reads as zero", R"({"x":1e-400,"count":-1e-400})"},
      {"huge exponent of a fraction", R"({"x":0.00001e320})"},
      {"out of range before a syntax error", R"({"x":1e400,})"},
      {"syntax error after out of range", R"({"x":1e400 "y"})"},
      {"unclosed", R"({"url":"u")"},
      {"unclosed text", R"({"url":"u)"},
      {"bad escape in a skipped text", R"({"x":"\q","url":"u"})"},
      {"control byte in a skipped text", "{\"x\":\"a\x01\",\"url\":\"u\"}"},
      {"bad UTF-8 in a kept text", "{\"url\":\"a\xff\"}"},
      {"long skipped text", R"({"dataUrl":")" + big + R"(","tabUrl":"t"})"},
      {"long kept text", R"({"url":")" + big + R"(","x":")" + big + R"(<"})"},
      {"long text beside an out of range number", R"({"dataUrl":")" + big + R"(","x":1e400,"url":"u"})"},
      {"rest of the text not examined", R"({"url":"u"} trailing [1e400)"},
      {"space everywhere", " \n{ \"url\" : \"u\" , \"x\" : [ 1 , 2 ] , \"count\" : 5 } "},
      {"array", R"([1,{"url":"u"}])"},
      {"array with out of range", R"([1e400])"},
      {"text", R"("url")"},
      {"number", "12"},
      {"empty", ""},
      {"blank", "  "},
      {"too deep in a skipped member", R"({"x":)" + std::string(10001, '[') + std::string(10001, ']') + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSameAsWholeParse(c.text);
    ExpectIndexedSameAsScanned(c.text);
  }
}

// Random documents, many of them cut short or with a byte changed, read both ways.
TEST(ParseJSONMembers, RandomDocumentsDecideAsTheWholeParse) {
  // A fixed seed, so every run builds the same 3000 documents and a failure repeats.
  std::mt19937 rng(20240501);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // Includes values past a double's range, values that read as zero, the smallest subnormal and a
  // 30-digit integer, so range errors land in both kept and skipped members.
  const char* numbers[] = {"0",
                           "-0",
                           "12",
                           "-3.5",
                           "1e5",
                           "2E-7",
                           "1e308",
                           "1e309",
                           "-1e400",
                           "1e-400",
                           "123456789012345678901234567890",
                           "0.1e-330",
                           "5e-324",
                           "9.9e307"};
  // Escapes, surrogates, bytes above ASCII and HTML characters, so that skipping and keeping texts
  // are both tried on each kind.
  const char* texts[] = {"",        "a",        "\\\"", "\\\\", "\\u0041",      "\\ud83d\\ude00",
                         "\\ud800", "\xc3\xa9", "\xff", "<&>",  "\xe2\x80\xa8", "0123456789abcdef0123456789"};
  // The three named keys, one unnamed key, an escaped spelling and a case variant.
  const char* keys[] = {"url", "count", "tabUrl", "other", "u\\u0072l", "URL"};
  std::function<void(std::string&, int)> value = [&](std::string& out, int depth) {
    // Past depth 3 only the four scalar choices are drawn, which ends the recursion.
    switch (pick(depth > 3 ? 4 : 6)) {
      case 0: out += numbers[pick(std::size(numbers))]; break;
      case 1: out += std::string("\"") + texts[pick(std::size(texts))] + "\""; break;
      case 2: out += pick(2) != 0 ? "true" : "null"; break;
      // A plain text of 0 to 39 bytes.
      case 3: out += "\"" + std::string(pick(40), 'Q') + "\""; break;
      case 4:
        out += '[';
        for (std::size_t n = pick(4), k = 0; k < n; ++k) {
          if (k > 0) out += ',';
          value(out, depth + 1);
        }
        out += ']';
        break;
      default:
        out += '{';
        for (std::size_t n = pick(5), k = 0; k < n; ++k) {
          // One comma in eight gets spaces around it.
          if (k > 0) out += pick(8) == 0 ? " , " : ",";
          out += std::string("\"") + keys[pick(std::size(keys))] + "\":";
          value(out, depth + 1);
        }
        out += '}';
    }
  };
  // Bytes swapped in to break structure: quotes, punctuation, number characters, a space, a
  // control byte and a plain letter.
  const std::string_view swaps = "\",:{}[]e-1 \x01x";
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Two rounds in three start from an object of one to five members, the rest from any value.
    if (pick(3) != 0) {
      text = "{";
      for (std::size_t n = 1 + pick(5), k = 0; k < n; ++k) {
        if (k > 0) text += ',';
        text += std::string("\"") + keys[pick(std::size(keys))] + "\":";
        value(text, 1);
      }
      text += "}";
    } else {
      value(text, 0);
    }
    // A quarter of the documents are cut at a random length, possibly to nothing, a quarter get
    // one byte replaced, and half are left whole.
    switch (pick(4)) {
      case 0: text.resize(pick(text.size() + 1)); break;
      case 1: text[pick(text.size())] = swaps[pick(swaps.size())]; break;
      default: break;
    }
    SCOPED_TRACE(text);
    ExpectSameAsWholeParse(text);
    ExpectIndexedSameAsScanned(text);
    // Stops at the first failing round, so one fault does not report thousands of traces.
    if (HasFailure()) return;
  }
}

TEST(JsonDecode, ExactIntegersAndValidity) {
  // The exact reader keeps the int64 maximum without rounding, while 5.0 comes back as 5 and keys
  // are sorted on writing.
  auto v = ParseJSONExact(R"({"id":9223372036854775807,"f":5.0})");
  ASSERT_TRUE(v);
  EXPECT_EQ(W(*v), R"({"f":5,"id":9223372036854775807})");
  // Validity allows surrounding space, but not a second value or empty input.
  EXPECT_TRUE(IsValidJSON(" [1, {\"a\": null}] "));
  EXPECT_FALSE(IsValidJSON("[1] x"));
  EXPECT_FALSE(IsValidJSON(""));
}

}  // namespace
}  // namespace corvane::base

namespace corvane::base {
namespace {

// Compacting drops only whitespace between tokens. Texts, escapes already present and number
// spellings such as 2.50 are kept byte for byte. With html set, <, > and & in keys and texts
// become escapes, along with the two separators.
TEST(CompactJSON, KeepsTextsAndDropsOnlyTheSpaceBetweenTokens) {
  struct Case {
    std::string_view name, in;
    bool html;
    std::string_view want;
  };
  const Case cases[] = {
      {"space between tokens", " { \"a\" :\t[ 1 ,\n 2.50 ] } ", false, R"({"a":[1,2.50]})"},
      {"space and escapes in texts", R"([" a \" b \\ ", "\u003c"])", false, R"([" a \" b \\ ","\u003c"])"},
      {"html escaped", R"({"k<":"a&b>"})", true, R"({"k\u003c":"a\u0026b\u003e"})"},
      {"html kept", R"({"k<":"a&b>"})", false, R"({"k<":"a&b>"})"},
      {"line and paragraph separators", "[\"\xE2\x80\xA8\xE2\x80\xA9\"]", true, R"(["\u2028\u2029"])"},
      {"other three-byte characters", "[\"\xE2\x82\xAC\xE2\x80\"]", true, "[\"\xE2\x82\xAC\xE2\x80\"]"},
      {"a lone text", " \"x\" ", true, R"("x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CompactJSON(c.in, c.html);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // An unterminated text and a trailing value both fail.
  EXPECT_FALSE(CompactJSON(R"({"a":"unclosed})", true));
  EXPECT_FALSE(CompactJSON("[1] x", true));
}

}  // namespace
}  // namespace corvane::base

namespace corvane::base {
namespace {

// IsCompactJSON holds exactly when plain compacting succeeds and returns its input unchanged, so
// invalid, empty and spaced texts are all false.
TEST(IsCompactJSON, TrueExactlyWhenCompactingChangesNothing) {
  struct Case {
    std::string_view name, in;
    bool want;
  };
  const Case cases[] = {
      {"compact object", R"({"a":[1,2.5,"x y"],"b":{"c":null}})", true},
      {"space inside texts only", R"(" a \" b ")", true},
      {"space between tokens", R"({"a": 1})", false},
      {"leading space", R"( {"a":1})", false},
      {"trailing space", "{\"a\":1}\n", false},
      {"html characters are not escaped by the plain form", R"({"k<":"a&b>"})", true},
      {"invalid", R"({"a":})", false},
      {"two values", "1 2", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsCompactJSON(c.in), c.want);
    // IsCompactValue expects a valid value, so it is only asked about valid inputs.
    if (IsValidJSON(c.in)) {
      EXPECT_EQ(IsCompactValue(c.in), c.want) << "a value known to be valid";
    }
    auto compact = CompactJSON(c.in, false);
    EXPECT_EQ(compact && *compact == c.in, c.want);
  }
}

// Texts are skipped and copied a word at a time: a byte that needs a look must be found at every
// offset within a word, and at the very end of a text.
TEST(JsonTexts, SpecialBytesAtEveryOffset) {
  // raw is the text itself, quoted its plain escaped form, and quotedHTML its form with HTML
  // escaping on.
  struct Case {
    std::string_view name, raw, quoted, quotedHTML;
  };
  const Case cases[] = {
      {"quote", "\"", "\\\"", "\\\""},
      {"backslash", "\\", "\\\\", "\\\\"},
      {"line feed", "\n", "\\n", "\\n"},
      {"control byte", "\x01", "\\u0001", "\\u0001"},
      {"less than", "<", "<", "\\u003c"},
      {"ampersand", "&", "&", "\\u0026"},
      {"two-byte character", "\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
      {"line separator", "\xe2\x80\xa8", "\\u2028", "\\u2028"},
      {"other character led by the line separator's byte", "\xe2\x82\xac", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"last control byte", "\x1f", "\\u001f", "\\u001f"},
      {"delete is plain", "\x7f", "\x7f", "\x7f"},
      {"bad byte", "\xff", "\\ufffd", "\\ufffd"},
  };
  for (const auto& c : cases) {
    // Past two whole 16-byte blocks, so that a special byte is met in a block, a word and the tail; and
    // past the length from which long runs are read 32 bytes a step.
    std::vector<std::size_t> offsets;
    for (std::size_t k = 0; k <= 40; ++k) offsets.push_back(k);
    for (std::size_t k = 250; k <= 300; ++k) offsets.push_back(k);
    for (std::size_t before : offsets) {
      // Followed by 0, 3 or 9 plain bytes, so the text also ends at varied distances after the
      // special byte.
      for (std::size_t after : {std::size_t{0}, std::size_t{3}, std::size_t{9}}) {
        SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(before) + " bytes, " +
                     std::to_string(after) + " behind");
        const std::string a(before, 'a'), b(after, 'b');
        const std::string text = a + std::string(c.raw) + b;
        for (bool html : {false, true}) {
          std::string out;
          AppendQuoted(out, text, html);
          const std::string want = "\"" + a + std::string(html ? c.quotedHTML : c.quoted) + b + "\"";
          ASSERT_EQ(out, want);
          // Read back: the same text (a bad byte reads as U+FFFD), and the scanner sees one value.
          ASSERT_TRUE(IsValidJSON(out));
          auto back = Decode<std::string>(out);
          ASSERT_TRUE(back);
          // Only the bad byte fails to read back as itself; it becomes a replacement character.
          ASSERT_EQ(*back, c.name == std::string_view("bad byte") ? a + "\xef\xbf\xbd" + b : text);
          auto compact = CompactJSON(out, true);
          ASSERT_TRUE(compact);
          // Compacting with html on escapes <, > and & even in output first written without them,
          // so the HTML form is expected in both rounds.
          EXPECT_EQ(*compact, "\"" + a + std::string(c.quotedHTML) + b + "\"");
        }
        // A raw control byte inside a text is invalid wherever it stands.
        ASSERT_FALSE(IsValidJSON("\"" + a + "\x01" + b + "\""));
        // A text with no closing quote is invalid too.
        ASSERT_FALSE(IsValidJSON("\"" + a + b));
      }
    }
  }
}

// A plain text is copied unchanged by both writers and reads back as itself; every byte that breaks that,
// wherever it stands in the scanner's blocks, makes a text not plain.
TEST(JsonTexts, PlainExactlyWhenWrittenAndReadUnchanged) {
  // Every byte value is placed after 0, 7, 15, 16 or 33 plain bytes, on both sides of the 16- and
  // 32-byte marks, and followed by "+/=".
  for (int b = 0; b < 256; ++b) {
    for (std::size_t before :
         {std::size_t{0}, std::size_t{7}, std::size_t{15}, std::size_t{16}, std::size_t{33}}) {
      const std::string text = std::string(before, 'Q') + static_cast<char>(b) + "+/=";
      SCOPED_TRACE("byte " + std::to_string(b) + " after " + std::to_string(before));
      std::string html, plain;
      AppendQuoted(html, text, true);
      AppendQuoted(plain, text, false);
      // Unchanged means both writers give the bare text in quotes, and it decodes back to the same
      // bytes.
      const bool unchanged = html == "\"" + text + "\"" && plain == html && Decode<std::string>(html) == text;
      // Beyond ASCII a valid character would be copied too, but the plain test looks at bytes alone.
      ASSERT_EQ(IsPlainText(text), unchanged && b < 0x80);
    }
  }
}

// The one scan of a text notes where its long texts lie and whether they are plain; short texts are not
// noted, and the verdict on the whole text is the scanner's.
TEST(TextIndex, NotesLongTextsInOrder) {
  // The threshold counts the quotes. Example: shortText with its quotes is kIndexedText minus 1,
  // so it is not noted. One more Q makes it exactly kIndexedText, and it is noted.
  const std::string big(kIndexedText, 'Q');
  const std::string shortText(kIndexedText - 3, 'Q');  // with its quotes, one byte short
  struct Case {
    std::string name, text;
    std::vector<bool> plain;  // of each noted text, in order
    bool valid = true, outOfRange = false;
  };
  // Long keys are noted as texts too. A number past a double's range sets outOfRange without
  // making the text invalid.
  const std::vector<Case> cases = {
      {"one long plain text", R"({"d":")" + big + R"("})", {true}},
      {"a text one byte short of noted", R"({"d":")" + shortText + R"("})", {}},
      {"a text just long enough", R"({"d":")" + shortText + R"(Q"})", {true}},
      {"escape at the end", R"({"d":")" + big + R"(\n"})", {false}},
      {"html character in the middle", R"({"d":")" + big + "<" + big + R"("})", {false}},
      {"character beyond ASCII", "{\"d\":\"" + big + "\xc3\xa9\"}", {false}},
      {"a long key and long texts in an array",
       "{\"" + big + R"(":[")" + big + R"(",1e400,")" + big + "&\"]}",
       {true, true, false},
       true,
       true},
      {"text cut short", R"({"d":")" + big, {}, false},
      {"control byte after a long run", "\"" + big + "\x01\"", {}, false},
      {"trailing value", R"(")" + big + R"(" 1)", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextIndex index;
    ASSERT_EQ(IndexJSON(c.text, index), c.valid);
    ASSERT_EQ(IsValidJSON(c.text), c.valid);
    // Only valid texts are checked further; invalid ones need only report failure.
    if (!c.valid) continue;
    EXPECT_EQ(index.outOfRange, c.outOfRange);
    ASSERT_EQ(index.texts.size(), c.plain.size());
    for (std::size_t i = 0; i < c.plain.size(); ++i) {
      const auto& t = index.texts[i];
      EXPECT_EQ(t.plain, c.plain[i]) << i;
      // open points at a text's opening quote and end one past its closing quote. Entries come in
      // text order and never overlap.
      EXPECT_EQ(*t.open, '"');
      EXPECT_EQ(t.end[-1], '"');
      // find matches only an exact opening-quote pointer, not any byte inside the text.
      EXPECT_EQ(index.find(t.open), &t);
      EXPECT_EQ(index.find(t.open + 1), nullptr);
      if (i > 0) {
        EXPECT_LT(index.texts[i - 1].end, t.open);
      }
    }
  }
}

// A long plain text is also noted as holding no space, wherever in its 32-byte steps or its last few bytes a
// space would lie; what follows its closing quote does not count, and a text that is not plain never is.
TEST(TextIndex, NotesWhetherALongPlainTextHoldsASpace) {
  // A body a little longer than kIndexedText, so the text is noted and spaces can be placed near
  // both its start and its end.
  const std::size_t size = kIndexedText + 17;
  struct Case {
    std::string name;
    std::vector<std::size_t> spaces;  // where the body has one
    std::string after = "}";          // what follows the text's closing quote
    std::string_view extra = "";      // put at the body's end
    bool spaceless;
  };
  // Offsets 31 and 32 straddle a step boundary, and size - 33 and size - 31 the end of the last
  // full step and the last bytes. Spaces after the closing quote must not count. An escape or a
  // byte above ASCII makes a text not plain, so it is never spaceless.
  const std::vector<Case> cases = {
      {"none", {}, "}", "", true},
      {"first byte", {0}, "}", "", false},
      {"last of the first step", {31}, "}", "", false},
      {"first of the second step", {32}, "}", "", false},
      {"in the middle", {size / 2}, "}", "", false},
      {"last full step", {size - 33}, "}", "", false},
      {"first of the last bytes", {size - 31}, "}", "", false},
      {"last byte", {size - 1}, "}", "", false},
      {"right after the closing quote", {}, " , \"k\" : \"a b\" }", "", true},
      {"escape and a space", {5}, "}", "\\n", false},
      {"beyond ASCII, no space", {}, "}", "\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(size, 'Q');
    for (auto at : c.spaces) body[at] = ' ';
    // Extra bytes go at the end of the body, before the closing quote.
    const std::string text = R"({"d":")" + body + std::string(c.extra) + "\"" + c.after;
    TextIndex index;
    ASSERT_TRUE(IndexJSON(text, index));
    ASSERT_EQ(index.texts.size(), 1u);
    EXPECT_EQ(index.texts[0].spaceless, c.spaceless);
  }
}

// Reading a scanned text with its index steps over the long texts and gives what a reading that scans gives:
// the members of a record, its spans (also of a value cut out of the text) and whether it is compact.
TEST(TextIndex, ReadingWithItGivesWhatScanningGives) {
  // id is optional and result is a span, so both skipping and span capture through an index are
  // compared.
  struct Reply {
    std::optional<std::int64_t> id;
    RawSpan result;
    std::string after;
    static constexpr auto jsonFields() {
      return std::tuple{Field("id", &Reply::id), Field("result", &Reply::result),
                        Field("after", &Reply::after)};
    }
  };
  // Three times kIndexedText, so the index notes every big text.
  const std::string big(3 * kIndexedText, 'Q');
  // Cases cover a skipped long member, a long span, an array span with an escape, spaces around
  // tokens and a null result. One case puts a case-variant key before the exact one, whose value
  // must be the one taken.
  const std::vector<std::string> texts = {
      R"({"id":1,"result":{"dataUrl":")" + big + R"(","tabUrl":"t"},"after":"x"})",
      R"({"skipped":")" + big + R"(","result":")" + big + R"(","after":"x","id":2})",
      R"({"result":[")" + big + R"(\"",")" + big + R"("], "after" : ")" + big + R"("})",
      R"( { "result" : {"a": ")" + big + R"(" } , "id":3 } )",
      R"({"id":4,"result":null})",
      R"({"RESULT":")" + big + R"(","result":"last","after":")" + big + "<\"}",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    TextIndex index;
    ASSERT_TRUE(IndexJSON(text, index));
    auto scanned = Decode<Reply>(text);
    auto indexed = DecodeIndexed<Reply>(text, index);
    ASSERT_TRUE(scanned && indexed);
    EXPECT_EQ(indexed->id, scanned->id);
    EXPECT_EQ(indexed->after, scanned->after);
    // The spans must point at the same bytes of text, not just hold equal contents.
    EXPECT_EQ(indexed->result.text.data(), scanned->result.text.data());
    EXPECT_EQ(indexed->result.text.size(), scanned->result.text.size());
    // The compactness answer with the index must match the scanning one, both for the whole text
    // and for the span cut out of it.
    EXPECT_EQ(IsCompactValue(text, &index), IsCompactValue(text));
    const std::string_view result = scanned->result.text;
    EXPECT_EQ(IsCompactValue(result, &index), IsCompactValue(result));
    static constexpr std::string_view kKeys[] = {"tabUrl", "a"};
    // The index built from the whole text also serves a reader given only the span.
    auto members = ParseJSONMembers(result, kKeys, index);
    auto whole = ParseJSONMembers(result, kKeys);
    ASSERT_EQ(members.has_value(), whole.has_value());
    if (whole) {
      EXPECT_EQ(W(*members), W(*whole));
    }
  }
}

// The spliced form joined is what Write gives, byte for byte; only long texts that need no escape are left
// out of the text.
TEST(WriteSpliced, JoinedIsWhatWriteGives) {
  // Texts of at least 32 bytes that need no escape are spliced out; the text one byte shorter
  // stays inline.
  constexpr std::size_t kMin = 32;
  const std::string plain(kMin, 'Q'), shorter(kMin - 1, 'Q');
  struct Case {
    std::string name;
    Json value;
    std::vector<std::string> pieces;
  };
  // Keys, raw values, and texts needing HTML, control or non-ASCII escapes are written inline
  // whatever their length.
  const std::vector<Case> cases = {
      {"one long text", Json{{"content", Json::array({Json{{"data", plain}, {"type", "image"}}})}}, {plain}},
      {"one byte short", Json{{"data", shorter}}, {}},
      {"two long texts and a short one", Json::array({plain, "x", plain + "+/="}), {plain, plain + "+/="}},
      {"a text that needs html escaping", Json{{"data", plain + "<"}}, {}},
      {"a text with a line feed", Json{{"data", plain + "\n"}}, {}},
      {"a text beyond ASCII", Json{{"data", plain + "\xc3\xa9"}}, {}},
      {"a long key is written whole", Json{{plain, 1}}, {}},
      {"a long text at the top", Json(plain), {plain}},
      {"raw values are written whole", RawValue(R"({"a":")" + plain + R"("})"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spliced = WriteSpliced(c.value, kMin);
    ASSERT_TRUE(spliced);
    std::string joined;
    std::size_t from = 0;
    std::vector<std::string> pieces;
    // Each piece goes in at its offset into text, offsets never go back, and text holds none of
    // the piece bytes, so joining rebuilds Write's output.
    for (const auto& p : spliced->pieces) {
      ASSERT_GE(p.at, from);
      joined += spliced->text.substr(from, p.at - from);
      joined += p.bytes;
      pieces.emplace_back(p.bytes);
      from = p.at;
    }
    joined += spliced->text.substr(from);
    EXPECT_EQ(joined, W(c.value));
    EXPECT_EQ(pieces, c.pieces);
  }
  // A write error matches Write's error for the failing value, even when a spliceable text is also
  // present.
  auto bad = WriteSpliced(Json{{"n", std::nan("")}, {"d", plain}}, kMin);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), Write(Json{{"n", std::nan("")}}).error().message());
}

}  // namespace
}  // namespace corvane::base
