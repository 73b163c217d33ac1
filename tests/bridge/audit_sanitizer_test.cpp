#include "bridge/audit_sanitizer.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/text.hpp"
#include "bridge/http.hpp"

namespace corvane::bridge {
namespace {

base::Json J(std::string_view text) { return *base::ParseJSON(text); }
std::string W(const base::Json& v) { return *base::Write(v); }

TEST(SanitizeAudit, KeysAndValues) {
  struct Case {
    std::string_view name;
    AuditKey key;
    std::string_view input, want;
  };
  const std::string k1000(1000, 'a'), k1001(1001, 'b'), k5000(5000, 'c'), k5001(5001, 'd');
  const std::string cut1001 = "\"" + std::string(500, 'b') + "...[truncated]\"";
  const std::string cut5000 = "\"" + std::string(500, 'c') + "...[truncated]\"";
  const std::string t1000 = "\"" + k1000 + "\"", t1001 = "\"" + k1001 + "\"";
  const std::string t5000 = "\"" + k5000 + "\"", t5001 = "\"" + k5001 + "\"";
  const Case cases[] = {
      {"null under a sensitive key stays null", "password", "null", "null"},
      {"a list under a token key goes whole", "accessToken", "[1,{\"a\":2}]", "\"[REDACTED]\""},
      {"an object under a sensitive key goes whole", "Set-Cookie", "{\"a\":1}", "\"[REDACTED]\""},
      {"unicode lower-casing of the key", "PASSWORD", "\"x\"", "\"[REDACTED]\""},
      {"session_key and api_key", "my_api_key", "1", "\"[REDACTED]\""},
      {"numbers and booleans pass", "count", "[1.5,true,false]", "[1.5,true,false]"},
      {"a list's elements take the list's key", "items", "[{\"authorization\":\"b\",\"x\":\"y\"}]",
       "[{\"authorization\":\"[REDACTED]\",\"x\":\"y\"}]"},
      {"1000 bytes pass", "text", t1000, t1000},
      {"1001 bytes are cut to 500", "text", t1001, cut1001},
      {"5001 bytes under a code key", "sourceCode", t5001, "\"[code truncated, 5001 chars]\""},
      {"barcode is a code key", "barcode", t5001, "\"[code truncated, 5001 chars]\""},
      {"5000 bytes under a code key are cut like any text", "code", t5000, cut5000},
      {"dataUrl with a PNG", "DATAURL", "\"data:image/png;base64,AAEC\"",
       "\"[image data redacted, 3 bytes]\""},
      {"dataUrl that does not decode counts characters", "dataUrl", "\"data:image/png;base64,A_B\"",
       "\"[image data redacted, 3 bytes]\""},
      {"dataUrl that is no image falls through", "dataUrl", "\"data:text/plain;base64,AAEC\"",
       "\"data:text/plain;base64,AAEC\""},
      {"an image without its base64 marker is a plain text", "dataUrl", "\"data:image/png,AAEC\"",
       "\"data:image/png,AAEC\""},
      {"image data under another key is only length-checked", "src", "\"data:image/png;base64,AAEC\"",
       "\"data:image/png;base64,AAEC\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(W(sanitizeAuditAny(J(c.input), c.key.name())), c.want);
    // The quick answer of whether anything changes: never yes where it does, yes where it plainly does not.
    EXPECT_EQ(AuditSanitiserKeepsMember(c.key, J(c.input)), c.want == c.input);
    base::Json object = base::Json::object();
    object[std::string(c.key.name())] = J(c.input);
    EXPECT_EQ(AuditSanitiserKeepsMember("list", base::Json::array({object})), c.want == c.input);
  }
  EXPECT_NE(W(SanitizeAuditPayload(J("[]"))), "[]") << "only an object is kept";
  EXPECT_FALSE(AuditSanitiserKeepsMember("r", base::RawValue("1"))) << "a raw value is masked";
  // A cut inside a multi-byte character is written as the replacement character.
  std::string wide = std::string(499, 'x') + "\xc3\xa9" + std::string(600, 'y');
  EXPECT_EQ(W(sanitizeAuditAny(base::Json(wide), "t")),
            "\"" + std::string(499, 'x') + "\\ufffd...[truncated]\"");
}

// A key known when the program is built is judged as the sanitiser judges the same key at run time, and a
// text under it is kept exactly when sanitising would give it back unchanged.
TEST(SanitizeAudit, KeysJudgedWhenBuilt) {
  const AuditKey keys[] = {"action",      "sessionId",     "Password", "X-Api_Key",
                           "session_key", "Authorization", "dataUrl",  "secretive",
                           "tokens",      "url",           ""};
  const std::string image = "data:image/png;base64,AAAA";
  const std::string longText(1001, 'x');
  for (const AuditKey& key : keys) {
    SCOPED_TRACE(std::string(key.name()));
    EXPECT_EQ(key.redacted(), matchesSensitivePattern(base::ToLower(key.name())));
    for (const std::string& text : {std::string("plain"), image, longText}) {
      const base::Json value = text;
      EXPECT_EQ(AuditSanitiserKeepsText(key, text), sanitizeAuditAny(value, key.name()) == value);
    }
  }
}

TEST(SanitizeAudit, PayloadAndEndpoint) {
  EXPECT_EQ(W(SanitizeAuditPayload(nullptr)), "{}");
  EXPECT_EQ(W(SanitizeAuditPayload(J("[1]"))), "{}");
  EXPECT_EQ(W(SanitizeAuditPayload(
                J(R"({"newState":{"cookieCount":3,"cookieHeader":"[MASKED]","domain":"*"},"ok":1})"))),
            R"({"newState":{"cookieCount":"[REDACTED]","cookieHeader":"[REDACTED]","domain":"*"},"ok":1})");

  struct Case {
    std::string_view name, body;
    int status;
    std::string_view want;
  };
  const Case cases[] = {
      {"null", "null", 200, "null\n"},
      {"a list: each element under the empty key", R"([{"token":"t"},"s",2])", 200,
       "[{\"token\":\"[REDACTED]\"},\"s\",2]\n"},
      {"an object", R"({"password":"p","a":"<b>"})", 200,
       "{\"a\":\"\\u003cb\\u003e\",\"password\":\"[REDACTED]\"}\n"},
      {"not JSON", "{", 400, "{\"error\":\"invalid request body\"}\n"},
  };
  const ApiRoute* route = nullptr;
  for (const auto& r : ApiRoutes()) {
    if (r.path == "/api/bridge/sanitize-audit") route = &r;
  }
  ASSERT_NE(route, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req{.method = "POST", .body = std::string(c.body)};
    Response res = route->handler(req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.want);
  }
}

TEST(SanitizeAuditURL, DropsSecretQueryParameters) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"https://a.example/p", "https://a.example/p"},
      {"https://a.example/p?", "https://a.example/p?"},
      {"https://a.example/p?#frag", "https://a.example/p?#frag"},
      {"https://a.example/p?AccessToken=1&q=2#top", "https://a.example/p?q=2#top"},
      {"https://a.example/p?apikey=1&Secret&pass=ok", "https://a.example/p?pass=ok"},
      {"https://a.example/p?token=1#top", "https://a.example/p#top"},
      {"https://a.example/p?a=1&&b=2&", "https://a.example/p?a=1&b=2"},
      {"https://a.example/p?x=token&monkey=1", "https://a.example/p?x=token"},
      {"https://a.example/p?%74oken=1&q=%74oken", "https://a.example/p?q=%74oken"},  // names are decoded
      {"https://u:pw@a.example/p?q=1?token=2", "https://u@a.example/p?q=1?token=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SanitizeAuditURL(c.in), c.want);
  }
}

// The password, secret fragment pieces and secret names written with escapes go; a URL that holds none
// of them keeps its bytes, and one that does not parse has the same rules applied to its text.
TEST(SanitizeAuditURL, DropsPasswordsFragmentSecretsAndEncodedNames) {
  struct Case {
    std::string_view name, in, want;
  };
  const Case cases[] = {
      {"password and fragment token", "https://user:hunter2@h.example/p?x=1#access_token=SECRET",
       "https://user@h.example/p?x=1"},
      {"user without password", "https://user@h.example/p?x=1", "https://user@h.example/p?x=1"},
      {"empty password", "https://user:@h.example/p", "https://user:@h.example/p"},
      {"encoded @ in the password", "https://user:p%40ss@h.example/p", "https://user@h.example/p"},
      {"bare @ in the password", "https://user:p@ss:w@h.example:8443/p#top",
       "https://user@h.example:8443/p#top"},
      {"password without a user", "https://:pw@h.example/", "https://@h.example/"},
      {"@ in a query value", "https://h.example/p?mail=a@b.example", "https://h.example/p?mail=a@b.example"},
      {"@ in the path", "https://h.example/@user:x", "https://h.example/@user:x"},
      {"opaque with @ and colon", "mailto:a:b@h.example", "mailto:a:b@h.example"},
      {"anchor", "https://h.example/p?token=1#top", "https://h.example/p#top"},
      {"route", "https://h.example/#/dashboard", "https://h.example/#/dashboard"},
      {"bare token anchor", "https://h.example/#token", "https://h.example/#token"},
      {"one of two pieces", "https://h.example/p#a=1&token=x", "https://h.example/p#a=1"},
      {"fragment emptied", "https://h.example/p?x=1#token=x", "https://h.example/p?x=1"},
      {"query and fragment emptied", "https://h.example/p?key=1#token=x", "https://h.example/p"},
      {"no query, sensitive fragment", "https://h.example/cb#access_token=SECRET&state=ok",
       "https://h.example/cb#state=ok"},
      {"fragment without a secret keeps its empty pieces", "https://h.example/p#a=1&&b=2",
       "https://h.example/p#a=1&&b=2"},
      {"route with a query in the fragment", "https://h.example/#/login?next=%2F&token=x",
       "https://h.example/#/login?next=%2F"},
      {"# before ? is the fragment", "https://h.example/p#a=1&token=x?y=2", "https://h.example/p#a=1"},
      {"# before ? without =", "https://h.example/p#x?token", "https://h.example/p#x"},
      {"encoded query name", "https://h.example/p?%74oken=3&a=1", "https://h.example/p?a=1"},
      {"encoded upper-case name", "https://h.example/p?a=1&%54OKEN=3", "https://h.example/p?a=1"},
      {"encoded fragment name", "https://h.example/p#%6Bey=3&a=1", "https://h.example/p#a=1"},
      {"an encoded value is no name", "https://h.example/p?q=%74oken#a=%6Bey",
       "https://h.example/p?q=%74oken#a=%6Bey"},
      {"a name that does not decode is judged as written", "https://h.example/p?%zzkey=1&%zz=2",
       "https://h.example/p?%zz=2"},
      {"does not parse: every rule applies as text", "http://[::1/p?token=1&%74oken=2#access_token=S",
       "http://[::1/p"},
      {"does not parse: the password goes as text", "http://a:b c@h/?key=1&x=2", "http://a@h/?x=2"},
      {"does not parse: a bare @ in the password", "http://a:b@c d@h/p#top", "http://a@h/p#top"},
      {"does not parse: an empty password stays", "http://a:@h d/?x=1", "http://a:@h d/?x=1"},
      {"does not parse: @ after the authority", "http://h d/p@x:y?token=1", "http://h d/p@x:y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SanitizeAuditURL(c.in), c.want);
  }
}

// Every form a browser reads as "scheme://user:password@host": the password goes wherever the browser
// finds it, the user name and everything else stay.
TEST(SanitizeAuditURL, DropsThePasswordWhereABrowserReadsIt) {
  struct Case {
    std::string_view name, in, want;
  };
  const Case cases[] = {
      {"no slash", "https:u:hunter2@example.com/", "https:u@example.com/"},
      {"one slash", "https:/u:hunter2@example.com/", "https:/u@example.com/"},
      {"three slashes", "https:///u:hunter2@example.com/", "https:///u@example.com/"},
      {"two backslashes", "https:\\\\u:hunter2@example.com/", "https:\\\\u@example.com/"},
      {"backslash and slash", "https:\\/u:hunter2@example.com/", "https:\\/u@example.com/"},
      {"ftp, one slash", "ftp:/u:hunter2@example.com/", "ftp:/u@example.com/"},
      {"ws", "ws:u:hunter2@example.com/", "ws:u@example.com/"},
      {"wss", "wss:////u:hunter2@example.com/", "wss:////u@example.com/"},
      {"file", "file:/u:hunter2@example.com/", "file:/u@example.com/"},
      {"scheme in upper case", "HTTPS:u:hunter2@example.com/", "HTTPS:u@example.com/"},
      {"leading blanks and control bytes", " \t\x01https:u:hunter2@example.com/",
       " \t\x01https:u@example.com/"},
      {"a tab inside the scheme", "ht\ttps:u:hunter2@example.com/", "ht\ttps:u@example.com/"},
      {"a line break between the slashes", "https:/\n/u:hunter2@example.com/", "https:/\n/u@example.com/"},
      {"an escaped slash starts the user name", "https:%2F%2Fu:hunter2@example.com/",
       "https:%2F%2Fu@example.com/"},
      {"a backslash ends the authority", "https:\\u:hunter2@example.com\\x@y/",
       "https:\\u@example.com\\x@y/"},
      {"bare @ and : in the password", "https:u:hun@ter:2@example.com/p", "https:u@example.com/p"},
      {"no user name", "https::hunter2@example.com/", "https:@example.com/"},
      {"an empty password stays", "https:/u:@example.com/", "https:/u:@example.com/"},
      {"with secrets in query and fragment", "https:u:hunter2@example.com/p?token=1&x=2#key=3&y=4",
       "https:u@example.com/p?x=2#y=4"},
      {"without a scheme, two slashes or more", "\\\\u:hunter2@example.com/", "\\\\u@example.com/"},
      {"another scheme after //", "foo://u:hunter2@example.com/", "foo://u@example.com/"},
      {"another scheme: a backslash is in the password", "foo://u:hun\\ter2@example.com/",
       "foo://u@example.com/"},
      // Where a browser reads no user information, nothing changes.
      {"another scheme after one slash", "foo:/u:hunter2@example.com/", "foo:/u:hunter2@example.com/"},
      {"another scheme without slashes", "foo:u:hunter2@example.com/", "foo:u:hunter2@example.com/"},
      {"one slash without a scheme", "/u:hunter2@example.com/", "/u:hunter2@example.com/"},
      {"@ in the path after a backslash", "https:example.com\\u:x@y", "https:example.com\\u:x@y"},
      {"not a scheme", "x https:u:hunter2@example.com/", "x https:u:hunter2@example.com/"},
      // The password of a text that does not parse is still what stands after "://" up to the last "@".
      {"does not parse: a backslash in the password", "https://u:hun\\ter2@example.com/",
       "https://u@example.com/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SanitizeAuditURL(c.in), c.want);
  }
}

// How a browser reads a URL's user information, step by step as the URL standard tells it: what the check
// below holds the sanitiser to. A reference without a scheme is read against an https page. On the forms
// below it reads a password where Chromium's and Node's URL readers do, and nowhere else.
struct BrowserReading {
  bool ok = false;  // false: the browser reads no URL at all
  std::string scheme, username, password, host, rest;
};

BrowserReading ReadAsABrowser(std::string_view text) {
  auto c0 = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && c0(text.front())) text.remove_prefix(1);
  while (!text.empty() && c0(text.back())) text.remove_suffix(1);
  std::string in;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') in += c;
  BrowserReading r;
  std::size_t i = 0;
  auto alpha = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
  if (!in.empty() && alpha(in[0])) {
    std::size_t j = 0;
    while (j < in.size() &&
           (std::isalnum(static_cast<unsigned char>(in[j])) || in[j] == '+' || in[j] == '-' || in[j] == '.'))
      ++j;
    if (j < in.size() && in[j] == ':') {
      r.scheme = base::ToLowerASCII(in.substr(0, j));
      i = j + 1;
    }
  }
  const std::vector<std::string> specials = {"http", "https", "ws", "wss", "ftp", "file"};
  const bool special =
      r.scheme.empty() || std::find(specials.begin(), specials.end(), r.scheme) != specials.end();
  auto slash = [&](std::size_t k) { return k < in.size() && (in[k] == '/' || (special && in[k] == '\\')); };
  bool authority = false;
  if (r.scheme == "file") {
    // A file URL's host holds no user information: one with "@" or ":" is no URL.
    if (slash(i) && slash(i + 1)) {
      const std::size_t end = std::min(in.find_first_of("/\\?#", i + 2), in.size());
      const std::string host = in.substr(i + 2, end - i - 2);
      if (host.find_first_of("@:") != std::string::npos) return r;
      r.host = host;
      i = end;
    }
  } else if (!r.scheme.empty() && special) {
    while (slash(i)) ++i;  // any run of them, none too
    authority = true;
  } else if (r.scheme.empty()) {
    if (slash(0) && slash(1)) {
      while (slash(i)) ++i;
      authority = true;
    }
  } else if (in.compare(i, 2, "//") == 0) {
    i += 2;
    authority = true;
  }
  if (authority) {
    bool atSeen = false, passwordSeen = false;
    std::string buffer;
    for (;; ++i) {
      const char c = i < in.size() ? in[i] : '\0';
      if (i < in.size() && c == '@') {
        if (atSeen) buffer = "%40" + buffer;
        atSeen = true;
        for (char b : buffer) {
          if (b == ':' && !passwordSeen) {
            passwordSeen = true;
            continue;
          }
          (passwordSeen ? r.password : r.username) += b;
        }
        buffer.clear();
      } else if (i >= in.size() || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
        if (atSeen && buffer.empty()) return r;  // credentials without a host
        r.host = buffer;
        break;
      } else {
        buffer += c;
      }
    }
    // The host: a name of letters, digits, "." and "-" or an IPv6 literal, then an optional port.
    static const RE2 kHost(R"((?:[A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\])(?::[0-9]{0,5})?)");
    if (!(r.host.empty() && !special) && !RE2::FullMatch(r.host, kHost)) return r;
  }
  r.rest = in.substr(i);
  r.ok = true;
  return r;
}

// Forms made of a scheme, the separators after it, user information, a host and a tail, each with its
// odd cases: no form that a browser reads with a password keeps it, every other part reads as before,
// and what is left never reads with a password.
TEST(SanitizeAuditURL, NoFormABrowserReadsWithAPasswordKeepsIt) {
  const std::vector<std::string> leads = {"", " ", "\t\x01"};
  const std::vector<std::string> schemes = {"https", "HTTPS", "http", "ws", "wss", "ftp", "file", "foo", ""};
  const std::vector<std::string> separators = {"",    "/",   "//",   "///",  "\\",   "\\\\",
                                               "\\/", "/\\", "//\\", "/\t/", "\n//", "/\\/\\"};
  // Every password holds "ter2", which nothing else does.
  const std::vector<std::string> userinfos = {"u:hunter2@",
                                              ":hunter2@",
                                              "u:hunter2@@",
                                              "u:hun@ter2@",
                                              "u:hun:ter2@",
                                              "u%3Ax:hunter2@",
                                              "u:hunter2%40@",
                                              "u:hun\tter2@",
                                              "u:hun\\ter2@",
                                              "u:hun/ter2@",
                                              "u:@",
                                              "u@",
                                              ""};
  const std::vector<std::string> hosts = {"example.com", "[::1]:8443"};
  const std::vector<std::string> tails = {"",    "/",      "/p?x=1#f", "?x=1",  "#f",
                                          "\\p", "/a@b:c", "?q=a@b",   "#x@y:z"};
  int forms = 0, withPassword = 0;
  for (const auto& lead : leads)
    for (const auto& scheme : schemes)
      for (const auto& sep : separators)
        for (const auto& info : userinfos)
          for (const auto& host : hosts)
            for (const auto& tail : tails) {
              const std::string in = lead + scheme + (scheme.empty() ? "" : ":") + sep + info + host + tail;
              const std::string out = SanitizeAuditURL(in);
              const BrowserReading before = ReadAsABrowser(in), after = ReadAsABrowser(out);
              ++forms;
              auto form = [&] { return base::Quote(in) + " -> " + base::Quote(out); };
              if (after.ok) {
                ASSERT_EQ(after.password, "") << form();
              }
              if (!before.ok) continue;
              if (!before.password.empty()) {
                ++withPassword;
                ASSERT_EQ(out.find("ter2"), std::string::npos) << form();
              }
              // A browser reads no user information in a file URL; its password goes all the same.
              if (scheme == "file") continue;
              ASSERT_TRUE(after.ok) << form();
              ASSERT_EQ(after.scheme, before.scheme) << form();
              ASSERT_EQ(after.username, before.username) << form();
              ASSERT_EQ(after.host, before.host) << form();
              ASSERT_EQ(after.rest, before.rest) << form();
            }
  // The forms are many, and about half of them hold a password a browser reads.
  EXPECT_GT(forms, 70000);
  EXPECT_GT(withPassword, forms / 3);
}

// A value given where a URL was expected: every text in it is a URL to sanitise, wherever it stands.
TEST(SanitizeAuditURL, EveryTextOfAValueGivenForAURL) {
  struct Case {
    std::string_view name, in, want;
  };
  const Case cases[] = {
      {"a list", R"(["https://u:hunter3@example.com/?token=abc"])", R"(["https://u@example.com/"])"},
      {"nested, beside other values", R"([1,null,["https:/u:pw@h/#key=1&a=2"],{"x":true}])",
       R"([1,null,["https:/u@h/#a=2"],{"x":true}])"},
      {"an object's keys and values", R"({"https:u:pw@h/":"ftp:/v:pw2@h/?secret=1&b=2"})",
       R"({"https:u@h/":"ftp:/v@h/?b=2"})"},
      {"a plain text", R"("wss:\\u:pw@h/")", R"("wss:\\u@h/")"},
      {"neither text nor container", "42", "42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(W(SanitizeAuditURLsIn(J(c.in))), c.want);
  }
}

}  // namespace
}  // namespace corvane::bridge
