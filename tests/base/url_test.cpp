#include "base/url.hpp"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

TEST(ParseURL, Components) {
  struct Case {
    std::string_view name, input;
    std::string scheme, opaque, host, path, rawQuery, fragment, username, password;
    bool hasAuthority;
  };
  const Case cases[] = {
      {"full", "HTTPS://u%40x:p%3A@Example.com:8443/a%20b/c?token=1&x=%zz#top%21", "https", "",
       "Example.com:8443", "/a b/c", "token=1&x=%zz", "top!", "u@x", "p:", true},
      {"opaque about", "about:blank", "about", "blank", "", "", "", "", "", "", false},
      {"opaque with query", "mailto:a@b?subject=x", "mailto", "a@b", "", "", "subject=x", "", "", "", false},
      {"authority only", "chrome://extensions", "chrome", "", "extensions", "", "", "", "", "", true},
      {"empty authority", "file:///etc/hosts", "file", "", "", "/etc/hosts", "", "", "", "", true},
      {"schemeless authority", "//cdn.example/x", "", "", "cdn.example", "/x", "", "", "", "", true},
      {"triple slash relative", "///x", "", "", "", "///x", "", "", "", "", false},
      {"relative path", "example.com/x", "", "", "", "example.com/x", "", "", "", "", false},
      {"ipv6 with port", "http://[::1]:9225/sse", "http", "", "[::1]:9225", "/sse", "", "", "", "", true},
      {"ipv6 zone", "http://[fe80::1%25eth0]/", "http", "", "[fe80::1%eth0]", "/", "", "", "", "", true},
      {"empty port", "http://a:/", "http", "", "a:", "/", "", "", "", "", true},
      {"plus kept in path", "http://h/a+b", "http", "", "h", "/a+b", "", "", "", "", true},
      {"non-ascii host escape", "http://caf%C3%A9.example/", "http", "", "caf\xC3\xA9.example", "/", "", "",
       "", "", true},
      {"colon after first segment", "./a:b", "", "", "", "./a:b", "", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = ParseURL(c.input);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->opaque, c.opaque);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->rawQuery, c.rawQuery);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->username, c.username);
    EXPECT_EQ(u->password, c.password);
    EXPECT_EQ(u->hasAuthority, c.hasAuthority);
  }
}

TEST(ParseURL, Refusals) {
  struct Case {
    std::string_view name, input, wantInMessage;
  };
  const Case cases[] = {
      {"leading colon", ":foo", "missing protocol scheme"},
      {"blank before scheme", " http://x", "first path segment in URL cannot contain colon"},
      {"colon in first segment", "cache_object:foo/bar", "first path segment"},
      {"digit before scheme", "1http://x", "first path segment"},
      {"control character", "http://a/\nb", "invalid control character"},
      {"control in fragment", "http://a/#\x7f", "invalid control character"},
      {"bad path escape", "http://a/%zz", "invalid URL escape \"%zz\""},
      {"short escape", "http://a/%4", "invalid URL escape \"%4\""},
      {"bad fragment escape", "http://a/#%g1", "invalid URL escape"},
      {"letters in port", "http://a:b/", "invalid port \":b\" after host"},
      {"ascii escape in host", "http://%41/", "invalid URL escape \"%41\""},
      {"blank in host", "http://a b/", "invalid character \" \" in host name"},
      {"backslash in host", "http://a\\b/", "in host name"},
      {"unclosed ipv6", "http://[::1/", "missing ']' in host"},
      {"ipv6 junk", "http://[zz]/", "invalid IPv6 host"},
      {"bad port after ipv6", "http://[::1]x/", "invalid port"},
      {"bad userinfo", "http://a b@h/", "invalid userinfo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = ParseURL(c.input);
    ASSERT_FALSE(u.has_value());
    EXPECT_NE(u.error().message().find(c.wantInMessage), std::string::npos) << u.error().message();
    EXPECT_EQ(u.error().message().rfind("parse \"", 0), 0u) << u.error().message();
  }
}

// The password as written and its place, so that it can be cut out of the text it was parsed from.
TEST(ParseURL, PasswordAsWrittenAndWhereItStands) {
  struct Case {
    std::string_view input;
    bool hasPassword;
    std::string_view rawPassword;
  };
  const Case cases[] = {
      {"https://u:p%40ss@h.example/p?x=1", true, "p%40ss"},
      {"https://u:p@ss:w@h.example:8443/#a@b", true, "p@ss:w"},
      {"//u:pw@h.example", true, "pw"},
      {"https://:pw@h.example/", true, "pw"},
      {"https://u:@h.example/", true, ""},
      {"https://u@h.example/", false, ""},
      {"https://h.example/@u:pw", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = ParseURL(c.input);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_EQ(u->hasPassword, c.hasPassword);
    EXPECT_EQ(u->rawPassword, c.rawPassword);
    if (c.hasPassword) {
      EXPECT_EQ(c.input.substr(u->rawPasswordAt, u->rawPassword.size()), c.rawPassword);
      EXPECT_EQ(c.input.substr(u->rawPasswordAt - 1, 1), ":");
    }
  }
}

TEST(ParseURL, HostnameAndPort) {
  struct Case {
    std::string_view input, hostname, port;
  };
  const Case cases[] = {
      {"http://Example.com:8443/", "Example.com", "8443"},
      {"http://example.com/", "example.com", ""},
      {"http://[::1]:80/", "::1", "80"},
      {"http://[::1]/", "::1", ""},
      {"http://a:/", "a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = ParseURL(c.input);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->hostname(), c.hostname);
    EXPECT_EQ(u->port(), c.port);
  }
}

TEST(PercentDecode, PlusAndErrors) {
  EXPECT_EQ(PercentDecode("a+b%2Fc").value(), "a+b/c");
  EXPECT_EQ(PercentDecode("a+b%2Fc", true).value(), "a b/c");
  EXPECT_FALSE(PercentDecode("100%").has_value());
}

}  // namespace
}  // namespace corvane::base
