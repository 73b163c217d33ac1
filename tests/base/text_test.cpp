/*
 * Table-driven checks for the text helpers: quoting, shortest number formatting, trimming, case
 * mapping, case-insensitive search, case folding, byte cutting, strict integer parsing, UTF-8
 * repair and the plain string helpers. SCOPED_TRACE puts each row's label into any failure, so a
 * broken row can be found without counting rows. Many tables include invalid UTF-8 to fix how each
 * helper treats bad bytes: kept, escaped, counted as one rune, or replaced.
 */
#include "base/text.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

// Row for tables that map one input text to one expected text; the name only labels failures.
struct Case {
  std::string_view name, input, want;
};

TEST(Quote, EscapesLikeGoQuote) {
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "hello world", R"("hello world")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls", std::string_view("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"printable unicode kept", "h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"zero width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"private use", "\xee\x80\x80", R"("\ue000")"},
      {"astral format char", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"unassigned max", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"replacement char itself", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"bad byte", "a\xffz", R"("a\xffz")"},
      {"truncated sequence", "\xc3", R"("\xc3")"},
      {"surrogate bytes", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.input), c.want);
  }
}

// Expects the shortest digits that read back as the same double. The exponent form, with a sign
// and at least two digits, begins below 1e-4 or at 1e21. So 1e20 prints all 21 digits, 1e21
// switches form, and 0.00001 becomes 1e-05.
TEST(FormatG, ShortestDigitsAndExponentRule) {
  struct G {
    double v;
    std::string_view want;
  };
  const G cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-16384, "-16384"},
      {0.1, "0.1"},
      {50000, "50000"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-1.2345e-7, "-1.2345e-07"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatG(c.v), c.want);
  }
}

// Trimming stops at the first byte from either end that is not white space, so a bad byte or a
// lone continuation byte ends it.
TEST(TrimSpace, RemovesUnicodeWhiteSpaceOnly) {
  const Case cases[] = {
      {"ascii", " \t\r\n\v\fabc \t", "abc"},
      {"all blank", " \t\n", ""},
      {"unicode spaces", "\xc2\xa0\xe3\x80\x80x\xe2\x80\x83\xc2\x85", "x"},
      {"inner kept", " a b ", "a b"},
      {"zero width space is not white space", "\xe2\x80\x8bx", "\xe2\x80\x8bx"},
      {"bad byte stops trimming", " \xff ", "\xff"},
      {"multibyte tail kept", " \xc3\xa9", "\xc3\xa9"},
      {"continuation byte after space", "x \x80", "x \x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimSpace(c.input), c.want);
    // Trim must agree with TrimSpace on every row.
    EXPECT_EQ(Trim(c.input), c.want);
  }
  // TrimBlanks removes ASCII blanks only, so the no-break space at the front stops it while the
  // trailing space and tab go.
  EXPECT_EQ(TrimBlanks("\xc2\xa0 x \t"), "\xc2\xa0 x");
}

TEST(Case, LowerAndUpperOfWholeTexts) {
  struct C {
    std::string_view name, in, lower, upper;
  };
  const C cases[] = {
      {"ascii", "Hello World 123", "hello world 123", "HELLO WORLD 123"},
      {"latin-1", "\xc3\x89t\xc3\xa9 \xc3\x9f", "\xc3\xa9t\xc3\xa9 \xc3\x9f", "\xc3\x89T\xc3\x89 \xc3\x9f"},
      {"latin extended", "\xc4\x80\xc4\x81 \xc7\x85", "\xc4\x81\xc4\x81 \xc7\x86",
       "\xc4\x80\xc4\x80 \xc7\x84"},
      {"dotted capital I", "\xc4\xb0", "i", "\xc4\xb0"},
      {"greek", "\xce\xa3\xcf\x83\xcf\x82", "\xcf\x83\xcf\x83\xcf\x82", "\xce\xa3\xce\xa3\xce\xa3"},
      {"cyrillic", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
       "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
       "\xd0\x9f\xd0\xa0\xd0\x98\xd0\x92\xd0\x95\xd0\xa2"},
      {"armenian", "\xd4\xb1\xd5\xa1", "\xd5\xa1\xd5\xa1", "\xd4\xb1\xd4\xb1"},
      {"fullwidth", "\xef\xbc\xa1\xef\xbd\x81", "\xef\xbd\x81\xef\xbd\x81", "\xef\xbc\xa1\xef\xbc\xa1"},
      {"deseret (astral)", "\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", "\xf0\x90\x90\x80"},
      // The ASCII head is lowered apart from the rest: the rest still goes through the table, ASCII or not.
      {"ascii head, then a sign that lowers to ascii", "KEY\xe2\x84\xaaX", "keykx", "KEY\xe2\x84\xaaX"},
      {"long ascii with punctuation", "Content-Type: Application/JSON; Charset=UTF-8 [0-9] @Z`",
       "content-type: application/json; charset=utf-8 [0-9] @z`",
       "CONTENT-TYPE: APPLICATION/JSON; CHARSET=UTF-8 [0-9] @Z`"},
      {"long ascii head, non-ascii last", "AUTHORIZATION_HEADER_VALUE_\xc4\xb0",
       "authorization_header_value_i", "AUTHORIZATION_HEADER_VALUE_\xc4\xb0"},
      {"empty", "", "", ""},
      {"bad bytes kept",
       "A\xff"
       "B",
       "a\xff"
       "b",
       "A\xff"
       "B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToLower(c.in), c.lower);
    EXPECT_EQ(ToUpper(c.in), c.upper);
  }
  // ToLowerASCII changes only A to Z, so the leading two-byte letter that ToLower would lower
  // stays as it is.
  EXPECT_EQ(ToLowerASCII("\xc3\x89"
                         "Ab"),
            "\xc3\x89"
            "ab");
}

// The search must answer exactly what searching the lowered copy answers, also where a non-ASCII
// code point lowers to an ASCII letter (KELVIN SIGN to "k", dotted capital I to "i").
TEST(ContainsLower, AgreesWithTheLoweredCopy) {
  struct Case {
    std::string_view name, haystack, needle;
    bool want;
  };
  // 3 << 20 is 3,145,728 bytes of filler with the phrase only at the end, so a search that stops
  // early fails here.
  const std::string big = std::string(3 << 20, 'Q') + "xAgentContextsBySession IS NOT DEFINED";
  const Case cases[] = {
      {"upper-case phrase", "Error: AGENTCONTEXTSBYSESSION IS NOT DEFINED",
       "agentcontextsbysession is not defined", true},
      {"absent", "agentcontextsbysession is defined", "agentcontextsbysession is not defined", false},
      {"phrase at the very end of a long text", big, "agentcontextsbysession is not defined", true},
      {"kelvin sign lowers to k",
       "\xe2\x84\xaa"
       "EY",
       "key", true},
      {"kelvin sign alone", "\xe2\x84\xaa", "k", true},
      {"dotted capital I lowers to i", "\xc4\xb0S NOT", "is not", true},
      {"kelvin inside, match after it",
       "x\xe2\x84\xaa"
       "ABC",
       "abc", true},
      {"kelvin inside, match across it",
       "BAC\xe2\x84\xaa"
       "ED",
       "acked", true},
      {"letter that lowers to non-ASCII splits", "IS N\xc3\x89OT", "is not", false},
      {"bad byte splits", "IS\xffNOT", "isnot", false},
      {"match after non-ASCII", "\xc3\x89t\xc3\xa9: IS NOT DEFINED", "is not defined", true},
      {"match before non-ASCII", "IS NOT DEFINED \xc3\x89", "is not defined", true},
      {"needle longer than text", "abc", "abcd", false},
      {"empty needle", "", "", true},
      {"empty text", "", "a", false},
      {"overlapping prefix", "aaaaAB", "aaab", true},
      {"non-ASCII needle", "\xc3\x89t\xc3\xa9", "\xc3\xa9t", true},
      {"upper-case needle never matches", "ABC", "ABC", false},
  };
  // The needle is never lowered; it is matched as given against the lowered text, which is why an
  // upper-case needle finds nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContainsLower(c.haystack, c.needle), c.want);
    EXPECT_EQ(Contains(ToLower(c.haystack), c.needle), c.want);
  }
  // Random texts over letters, the special code points and a bad byte, against the lowered copy.
  const std::string_view pieces[] = {"a",        "A",    "k", "K", "\xe2\x84\xaa", "i", "\xc4\xb0",
                                     "\xc3\x89", "\xff", " ", "s"};
  // Some with a blank first, last or inside, which anchors the search.
  const std::string_view needles[] = {"ak", "kk", "i k", "ka", "is", "aka", "kik", " a", "k ", "s s", " "};
  // A linear congruential generator with a fixed seed, so every run builds the same 4000 texts and
  // any failure reproduces.
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int n = 0; n < 4000; ++n) {
    std::string text;
    // Each text has 0 to 11 pieces; the piece comes from bits above the lowest eight, whose period
    // in this generator is longer.
    for (std::uint32_t len = next() % 12; len > 0; --len) text += pieces[(next() >> 8) % std::size(pieces)];
    for (auto needle : needles) {
      // On the first mismatch, the quoted text is printed so that bad and invisible bytes show.
      ASSERT_EQ(ContainsLower(text, needle), Contains(ToLower(text), needle)) << Quote(text) << " " << needle;
    }
  }
}

// Letters match when they share a case-folding orbit, not only when one is the other's simple
// upper or lower form; a bad byte matches only the same byte.
TEST(EqualFold, FoldsCaseOrbits) {
  EXPECT_TRUE(EqualFold("Go", "GO"));
  EXPECT_TRUE(EqualFold("\xce\xa3", "\xcf\x82"));  // Σ and final ς
  EXPECT_TRUE(EqualFold("k", "\xe2\x84\xaa"));     // Kelvin sign
  EXPECT_TRUE(EqualFold("s", "\xc5\xbf"));         // long s
  EXPECT_TRUE(EqualFold("\xcf\x91", "\xcf\xb4"));  // ϑ and ϴ share θ
  EXPECT_FALSE(EqualFold("a", "b"));
  EXPECT_FALSE(EqualFold("abc", "ab"));
  EXPECT_TRUE(EqualFold("\xff", "\xff"));
  EXPECT_FALSE(EqualFold("\xff", "\xfe"));
}

// s is 7 bytes: 1 + 1 + 2 + 3. CutBytes may split a sequence, while CutBytesUTF8 backs off to the
// last whole one. A limit of 6 keeps 4 bytes because the three-byte character would end at byte 7.
TEST(CutBytes, KeepsBytesAndWholeRunes) {
  std::string_view s = "ab\xc3\xa9\xe6\x97\xa5";  // a b é 日
  EXPECT_EQ(CutBytes(s, 3), "ab\xc3");
  EXPECT_EQ(CutBytes(s, 100), s);
  EXPECT_EQ(CutBytesUTF8(s, 3), "ab");
  EXPECT_EQ(CutBytesUTF8(s, 4), "ab\xc3\xa9");
  EXPECT_EQ(CutBytesUTF8(s, 6), "ab\xc3\xa9");
  EXPECT_EQ(CutBytesUTF8(s, 7), s);
  EXPECT_EQ(CutBytesUTF8("a\xff\xffz", 3), "a\xff\xff");  // bad bytes count as one each
}

// Accepts one optional sign and ASCII digits only, with leading zeros allowed. The int64 bounds
// are exact, so one past them fails. The output starts at 12345 so that any write on failure is
// caught.
TEST(ParseInt64, StrictDecimal) {
  struct P {
    std::string_view in;
    bool ok;
    std::int64_t want;
  };
  const P cases[] = {
      {"0", true, 0},
      {"+80", true, 80},
      {"-1", true, -1},
      {"007", true, 7},
      {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1e3", false, 0},
      {"0x10", false, 0},
      {"1_000", false, 0},
      {"+-1", false, 0},
      {"\xd9\xa3", false, 0},  // Arabic-Indic digit three
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::int64_t v = 12345;
    EXPECT_EQ(ParseInt64(c.in, v), c.ok);
    if (c.ok) EXPECT_EQ(v, c.want);
    else EXPECT_EQ(v, 12345) << "failure must leave the output alone";
  }
}

// Repair replaces each bad byte with its own replacement character, so the overlong row gives two,
// the surrogate row three and the above-max row four. ValidUTF8 must hold exactly where repair
// changes nothing.
TEST(UTF8, ValidationAndRepair) {
  const Case cases[] = {
      {"ascii", "abc", "abc"},
      {"two and four byte", "\xc3\xa9\xf0\x9f\x98\x80", "\xc3\xa9\xf0\x9f\x98\x80"},
      {"stray continuation",
       "a\x80"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"overlong", "\xc0\x80", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"above max", "\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"truncated at end", "a\xe6\x97", "a\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidUTF8(c.input), c.input == c.want);
    EXPECT_EQ(ToValidUTF8(c.input), c.want);
  }
  // A bad byte counts as one rune, so 1 + 1 + 1 = 3.
  EXPECT_EQ(RuneCount("a\xc3\xa9\xff"), 3u);
  std::string out;
  AppendUTF8(out, 0xD800);  // surrogates cannot be encoded
  AppendUTF8(out, 0x1F600);
  EXPECT_EQ(out, "\xef\xbf\xbd\xf0\x9f\x98\x80");
  // size starts at 9, so the test sees that empty input sets it to 0 and yields the replacement
  // character.
  std::size_t size = 9;
  EXPECT_EQ(DecodeRune("", 0, size), 0xFFFDu);
  EXPECT_EQ(size, 0u);
}

// An empty separator splits between whole UTF-8 sequences rather than bytes. An empty pattern
// inserts the replacement at both ends and between characters, and an empty text still splits into
// one empty piece.
TEST(Strings, SplitJoinReplace) {
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Split("a\xc3\xa9", ""), (std::vector<std::string>{"a", "\xc3\xa9"}));
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(ReplaceAll("aaa", "a", "bb"), "bbbbbb");
  EXPECT_EQ(ReplaceAll("abc", "", "-"), "-a-b-c-");
  EXPECT_EQ(ReplaceAll("abab", "ab", ""), "");
  EXPECT_TRUE(Contains("hello", "ell"));
  EXPECT_TRUE(HasPrefix("hello", "he"));
  EXPECT_TRUE(HasSuffix("hello", "lo"));
  EXPECT_FALSE(HasSuffix("lo", "hello"));
}

}  // namespace
}  // namespace corvane::base
