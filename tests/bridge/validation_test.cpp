/*
 * Tests the argument validators used by the bridge tools and the three HTTP check routes that wrap
 * them. Each validator returns a base::Result. The Outcome helper turns either the accepted value
 * or the error message into one string, so each table can compare against a single expected value.
 * Validators receive a field name that is echoed in their messages. The endpoint cases go through
 * Call, which requires the Standard contract and always sends POST. The cases cover blank
 * detection, byte-based length limits, the URL scheme list and format, inclusive numeric bounds,
 * enum membership, file-path shape and modifier names.
 */
#include "bridge/validation.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "bridge/http.hpp"
#include "support/api_call.hpp"

namespace corvane::bridge {
namespace {

// The accepted text, or "error: " and the message.
template <class T>
std::string Outcome(const base::Result<T>& r) {
  // The "error: " prefix keeps a rejected input from ever comparing equal to an accepted one.
  if (!r) return "error: " + r.error().message();
  // Doubles go through std::to_string, so 1 would read "1.000000". Any other T must already be a
  // string.
  if constexpr (std::is_same_v<T, double>) return std::to_string(*r);
  else return *r;
}

TEST(ValidateStringArg, BlankLengthAndBytes) {
  struct Case {
    std::string_view name;
    std::string text;
    std::int64_t limit;
    std::string want;
  };
  // The blank check runs before the length check: six spaces with a limit of 2 report "required",
  // not "too long". A no-break space, an ideographic space and a tab all count as blank. Length is
  // measured in bytes: "ééé" is six UTF-8 bytes, so a limit of 5 rejects it and 6 accepts it.
  // Accepted text comes back untrimmed, and its surrounding blanks count toward the limit (" abc "
  // is 5 bytes, over a limit of 4).
  const Case cases[] = {
      {"blanks over the limit", "      ", 2,
       "error: field is required. Provide a non-empty string value for field."},
      {"unicode blanks", "\u00a0\u3000\t", 100,
       "error: field is required. Provide a non-empty string value for field."},
      {"empty", "", 100, "error: field is required. Provide a non-empty string value for field."},
      {"one byte over", std::string(513, 'a'), 512,
       "error: field is too long (max 512 characters). Shorten the field value."},
      {"at the limit", std::string(512, 'a'), 512, std::string(512, 'a')},
      {"blanks kept", "  a  ", 10, "  a  "},
      {"bytes not characters", "\u00e9\u00e9\u00e9", 5,
       "error: field is too long (max 5 characters). Shorten the field value."},
      {"six bytes fit six", "\u00e9\u00e9\u00e9", 6, "\u00e9\u00e9\u00e9"},
      {"surrounding blanks count", " abc ", 4,
       "error: field is too long (max 4 characters). Shorten the field value."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(ValidateStringArg(c.text, "field", c.limit)), c.want);
  }
}

// The unsupported message reports the scheme in lower case, so "MAILTO:a@b" names "mailto". A host
// with a port and no scheme, such as "localhost:8080", is read as scheme "localhost".
TEST(ValidateURLArg, SchemesAndFormat) {
  const std::string invalidTail =
      ". Provide a valid URL starting with http://, https://, about:, or chrome:.";
  auto invalid = [&](std::string_view t) {
    return "error: Invalid URL format: " + std::string(t) + invalidTail;
  };
  auto unsupported = [](std::string_view s) {
    return "error: Unsupported URL protocol: " + std::string(s) +
           ":. Use http://, https://, about:, or chrome: protocols.";
  };
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"about:blank", "about:blank"},
      {"chrome://extensions", "chrome://extensions"},
      {"HTTP://a.example", "HTTP://a.example"},
      {"https://user:pw@example.com:8443/a%20b?q=%zz#frag",
       "https://user:pw@example.com:8443/a%20b?q=%zz#frag"},
      {"  https://example.com  ", invalid("  https://example.com  ")},
      {"localhost:8080", unsupported("localhost")},
      {"example.com/x", invalid("example.com/x")},
      {"javascript:alert(1)", unsupported("javascript")},
      {"file:///etc/passwd", unsupported("file")},
      {"MAILTO:a@b", unsupported("mailto")},
      {":foo", invalid(":foo")},
      {" http://x", invalid(" http://x")},
      {"http://a b/", invalid("http://a b/")},
      {"http://x/%zz", invalid("http://x/%zz")},
      {"http://x:port/", invalid("http://x:port/")},
      {"http://x/\x01", invalid("http://x/\x01")},
      {"", "error: url is required. Provide a non-empty string value for url."},
      {"http://a/" + std::string(2040, 'a'),
       "error: url is too long (max 2048 characters). Shorten the url value."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Outcome(ValidateURLArg(c.text)), c.want);
  }
  // 9 + 2039 = 2048, exactly at the limit, so the URL is accepted.
  EXPECT_TRUE(ValidateURLArg("http://a/" + std::string(2039, 'a')).has_value());
}

TEST(ValidateFiniteNumberArg, InclusiveBounds) {
  const std::string msg = "error: timeoutMs must be a finite number between 1 and 50000.";
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    bool ok;
  };
  // Both bounds are inclusive: 1 and 50000 pass, while values just outside (0.999 and 50000.001)
  // fail with the same message as infinities.
  const Case cases[] = {{1, true},      {50000, true},      {25000.5, true}, {0, false},
                        {0.999, false}, {50000.001, false}, {inf, false},    {-inf, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = ValidateFiniteNumberArg("timeoutMs", c.value, 1, 50000);
    if (c.ok) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.value);
    } else {
      EXPECT_EQ(Outcome(r), msg);
    }
  }
  // Infinity is rejected even when the bounds themselves are infinite, so the finiteness check
  // does not depend on the range.
  EXPECT_FALSE(ValidateFiniteNumberArg("x", inf, -inf, inf).has_value());
  // Bounds are printed in their shortest form ("-16384", "0.1"), not with std::to_string's six
  // decimals.
  EXPECT_EQ(Outcome(ValidateFiniteNumberArg("x", 1, -16384, 0.1)),
            "error: x must be a finite number between -16384 and 0.1.");
}

TEST(ValidateEnumArg, ExactMembers) {
  const std::string notOne = "error: action must be one of: accept, reject, prompt.";
  struct Case {
    std::string text, want;
  };
  // Matching is exact, with no case folding or trimming. A lone space hits the blank check first,
  // so it gets the "required" message instead of the membership message.
  const Case cases[] = {
      {"accept", "accept"}, {"prompt", "prompt"},
      {"Accept", notOne},   {" accept", notOne},
      {"dismiss", notOne},  {" ", "error: action is required. Provide a non-empty string value for action."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Outcome(ValidateEnumArg(c.text, "action", dialogActions)), c.want);
  }
}

TEST(ValidateFilePathArg, AbsoluteWithoutTraversal) {
  const std::string traversal = "error: files contains path traversal (..).";
  const std::string relative = "error: files must be an absolute file path.";
  struct Case {
    std::string_view name;
    std::string text, want;
  };
  // A path is absolute if it starts with "/" or with a drive letter of either case followed by "/"
  // or "\". A network share and "C:a.txt" both count as relative. A path is traversal if any
  // segment, split on either separator, starts or ends with "..": "b..c" passes, but "b.." and
  // "..b" fail, and doubled separators still fail. The null-byte case is built with an explicit
  // length of 8 so the \0 survives; it is reported ahead of the traversal and relative checks. The
  // length limit is 1024, and "/" plus 1024 bytes is 1025.
  const Case cases[] = {
      {"slash", "/tmp/a.txt", "/tmp/a.txt"},
      {"drive backslashes", "C:\\Users\\me\\a.txt", "C:\\Users\\me\\a.txt"},
      {"lower drive slashes", "d:/data/a.txt", "d:/data/a.txt"},
      {"dots inside a name", "/a/b..c", "/a/b..c"},
      {"relative", "docs/a.txt", relative},
      {"network share", "\\\\server\\share\\a.txt", relative},
      {"drive without separator", "C:a.txt", relative},
      {"backslash segment", "C:\\a\\..\\b", traversal},
      {"slash segment", "/a/../b", traversal},
      {"dots alone", "..", traversal},
      {"trailing segment", "/a/..", traversal},
      {"doubled backslashes", "C:\\\\a\\\\..\\\\b", traversal},
      {"name ending in dots", "/a/b../c", traversal},
      {"name starting with dots", "/a/..b", traversal},
      {"null byte first", std::string("../rel\0x", 8), "error: files contains null bytes."},
      {"blank", "  ", "error: files is required. Provide a non-empty string value for files."},
      {"too long", "/" + std::string(1024, 'a'),
       "error: files is too long (max 1024 characters). Shorten the files value."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(ValidateFilePathArg(c.text, "files")), c.want);
  }
}

TEST(ValidateModifiersArg, ListsAndFirstBadEntry) {
  using List = std::vector<std::string>;
  // An absent list stays absent, an empty list stays empty, and a valid list keeps its order.
  EXPECT_EQ(ValidateModifiersArg(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(ValidateModifiersArg(List{}).value(), List{});
  EXPECT_EQ(ValidateModifiersArg(List{"Shift", "Alt"}).value(), (List{"Shift", "Alt"}));
  struct Case {
    List list;
    std::string bad;
  };
  // Names are case-sensitive, and only the first bad entry is reported: "Hyper" is named and "x"
  // is not. An empty string is also rejected. The valid names are listed alphabetically in the
  // message.
  const Case cases[] = {{{"shift"}, "shift"}, {{"Alt", "Hyper", "x"}, "Hyper"}, {{""}, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bad);
    auto r = ValidateModifiersArg(c.list);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "Invalid modifier: " + c.bad + ". Valid modifiers are: Alt, Control, Meta, Shift.");
  }
}

// All check routes are exercised with POST under the Standard contract.
Response Call(std::string_view path, std::string body) {
  test_support::ExpectContract(path, Contract::Standard);
  return test_support::CallApiRoute(path, std::move(body), "POST");
}

TEST(CheckEndpoints, Answers) {
  const std::string bad = "{\"error\":\"invalid request body\"}\n";
  struct Case {
    std::string_view name, path;
    std::string body;
    int status;
    std::string want;
  };
  // Validation failures still answer 200 with "valid":false. Only a body that cannot be read
  // answers 400, with the generic message. For validate-string, a maxLength of 0 or no maxLength
  // means 8192: 8193 bytes fail and 8192 pass. A maxLength of -1 still accepts a short value. The
  // key "VALUE" is found regardless of case, and a missing name leaves an empty name in the
  // message. A fractional or text maxLength gives 400, and so does a 1048576-byte value.
  // is-mutation-tool matches names exactly, so a leading blank gives false rather than an error.
  const Case cases[] = {
      {"too long", "/api/bridge/validate-string", R"({"value":"abc","name":"field","maxLength":2})", 200,
       R"({"valid":false,"error":"field is too long (max 2 characters). Shorten the field value."})"
       "\n"},
      {"zero means 8192", "/api/bridge/validate-string",
       R"({"value":")" + std::string(8193, 'a') + R"(","name":"f","maxLength":0})", 200,
       R"({"valid":false,"error":"f is too long (max 8192 characters). Shorten the f value."})"
       "\n"},
      {"absent means 8192", "/api/bridge/validate-string", R"({"value":")" + std::string(8192, 'a') + R"("})",
       200, R"({"valid":true,"value":")" + std::string(8192, 'a') + "\"}\n"},
      {"value as sent, escaped", "/api/bridge/validate-string",
       R"({"VALUE":" <b> ","name":"n","maxLength":-1})", 200,
       "{\"valid\":true,\"value\":\" \\u003cb\\u003e \"}\n"},
      {"empty name kept", "/api/bridge/validate-string", "{}", 200,
       R"({"valid":false,"error":" is required. Provide a non-empty string value for ."})"
       "\n"},
      {"fractional limit", "/api/bridge/validate-string", R"({"value":"a","maxLength":2.5})", 400, bad},
      {"limit as text", "/api/bridge/validate-string", R"({"value":"a","maxLength":"2"})", 400, bad},
      {"not json", "/api/bridge/validate-string", "{", 400, bad},
      {"over the cap", "/api/bridge/validate-string", R"({"value":")" + std::string(1048576, 'a') + R"("})",
       400, bad},
      {"url ok", "/api/bridge/validate-url", R"({"url":"about:blank"})", 200,
       R"({"valid":true,"value":"about:blank"})"
       "\n"},
      {"url missing", "/api/bridge/validate-url", "{}", 200,
       R"({"valid":false,"error":"url is required. Provide a non-empty string value for url."})"
       "\n"},
      {"url protocol", "/api/bridge/validate-url", R"({"url":"ftp://x"})", 200,
       R"({"valid":false,"error":"Unsupported URL protocol: ftp:. Use http://, https://, about:, or chrome: protocols."})"
       "\n"},
      {"url not text", "/api/bridge/validate-url", R"({"url":5})", 400, bad},
      {"press key mutates", "/api/bridge/is-mutation-tool", R"({"name":"corvane_press_key"})", 200,
       "{\"isMutation\":true}\n"},
      {"hover does not", "/api/bridge/is-mutation-tool", R"({"name":"corvane_hover"})", 200,
       "{\"isMutation\":false}\n"},
      {"leading blank", "/api/bridge/is-mutation-tool", R"({"name":" corvane_click"})", 200,
       "{\"isMutation\":false}\n"},
      {"array body", "/api/bridge/is-mutation-tool", "[]", 400, bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Call(c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
  }
}

}  // namespace
}  // namespace corvane::bridge
