/*
 * Parses URL references into URL fields and percent-decodes text. ParseURL cuts the fragment at
 * the first "#" and hands the head to ParseWithoutFragment. That function checks control bytes,
 * splits off the scheme and the query, and passes any "//" authority to ParseAuthority, which
 * splits the user information at the last "@" and checks the host with ParseHost. Each decoding
 * step goes through Unescape with a Mode that chooses which bytes are allowed. hostname() and
 * port() split the stored host text again when asked.
 */
#include "base/url.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace corvane::base {
namespace {

// Selects Unescape's rules: Host and Zone restrict bytes, QueryComponent turns "+" into a blank,
// and the other modes decode alike.
enum class Mode { Path, Host, Zone, UserPassword, Fragment, QueryComponent };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character for which IsHex holds; anything not a digit or lower-case letter is treated
// as upper case.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// RFC 3986's unreserved characters and sub-delimiters.
bool IsUnreservedOrSubDelim(unsigned char c) {
  return IsAlnum(c) ||
         std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether an ASCII byte may not stand unescaped in a host (RFC 3986 3.2.2 plus the characters that
// browsers leave in hosts).
bool NotHostByte(unsigned char c) {
  // True for bytes such as "/", "?", "@" or a blank, false for letters, digits, sub-delimiters and
  // the listed extras.
  return !IsUnreservedOrSubDelim(c) &&
         std::string_view(":[]<>\"").find(static_cast<char>(c)) == std::string_view::npos;
}

// Validates the whole string before building any output, so a failure returns no partial result.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both hex digits must exist: a trailing "%4" fails and is quoted as written.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail(fmt::format("invalid URL escape {}", Quote(s.substr(i, 3))));
      }
      // Escapes in a host stand only for non-ASCII bytes, and "%25" for "%" in an IPv6 zone.
      if (mode == Mode::Host && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail(fmt::format("invalid URL escape {}", Quote(s.substr(i, 3))));
      }
      if (mode == Mode::Zone) {
        unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        // Inside a zone, an ASCII escape must be "%25", a blank or a byte a host may hold.
        if (s.substr(i, 3) != "%25" && v != ' ' && v < 0x80 && NotHostByte(v)) {
          return Fail(fmt::format("invalid URL escape {}", Quote(s.substr(i, 3))));
        }
      }
      i += 3;
      continue;
    }
    // Raw bytes of 0x80 and above pass, so UTF-8 host names are kept.
    if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && NotHostByte(c)) {
      return Fail(fmt::format("invalid character {} in host name", Quote(s.substr(i, 1))));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  // Relies on the first pass: every "%" here has two hex digits after it.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::QueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Empty, or ":" followed only by digits. A bare ":" passes, and the value is not range-checked.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An IPv6 literal between brackets: hex digits, ":" and "." (an embedded IPv4 tail), at least one ":".
bool ValidIPv6Literal(std::string_view s) {
  if (s.find(':') == std::string_view::npos) return false;
  for (char c : s) {
    if (!IsHex(c) && c != ':' && c != '.') return false;
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (HasPrefix(host, "[")) {
    // Uses the last "]"; whatever follows it must be an optional port.
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!ValidOptionalPort(colonPort))
      return Fail(fmt::format("invalid port {} after host", Quote(colonPort)));
    std::string_view inside = host.substr(1, close - 1);
    // The zone starts at the first "%25" inside the brackets; the address is what comes before it.
    std::size_t zone = inside.find("%25");
    std::string_view address = zone == std::string_view::npos ? inside : inside.substr(0, zone);
    if (!ValidIPv6Literal(address))
      return Fail(fmt::format("invalid IPv6 host {}", Quote(host.substr(0, close + 1))));
    if (zone != std::string_view::npos) {
      // The zone is decoded together with its "%25", which becomes "%". A size of one or less
      // means nothing follows it, and "[fe80::1%25en0]" is kept as "[fe80::1%en0]".
      auto z = Unescape(inside.substr(zone), Mode::Zone);
      if (!z) return std::unexpected(z.error());
      if (z->size() <= 1) return Fail(fmt::format("invalid IPv6 zone in host {}", Quote(host)));
      return "[" + std::string(address) + *z + "]" + std::string(colonPort);
    }
    // A bracketed host without a zone is kept exactly as written.
    return std::string(host);
  }
  // The last ":" must begin a valid port: "host:80" passes, "host:x" fails.
  std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!ValidOptionalPort(colonPort))
      return Fail(fmt::format("invalid port {} after host", Quote(colonPort)));
  }
  // The decoded host still carries its ":port".
  return Unescape(host, Mode::Host);
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    // "%" passes here so that Unescape checks the escape later; "@" passes because the split is at
    // the last "@".
    if (!IsUnreservedOrSubDelim(c) && c != ':' && c != '%' && c != '@') return false;
  }
  return true;
}

// authority lies inside text, so that the password's place in it can be kept.
Status ParseAuthority(std::string_view text, std::string_view authority, URL& u) {
  // The last "@" splits the authority, so "a@b@host" has user information "a@b".
  std::size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return std::unexpected(host.error());
  u.host = std::move(*host);
  u.hasAuthority = true;
  if (at == std::string_view::npos) return {};
  std::string_view info = authority.substr(0, at);
  if (!ValidUserinfo(info)) return Fail("invalid userinfo");
  u.hasUser = true;
  // The first ":" ends the username, so a password may itself contain ":".
  std::size_t colon = info.find(':');
  auto name = Unescape(info.substr(0, colon), Mode::UserPassword);
  if (!name) return std::unexpected(name.error());
  u.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pass = Unescape(info.substr(colon + 1), Mode::UserPassword);
    if (!pass) return std::unexpected(pass.error());
    u.hasPassword = true;
    u.password = std::move(*pass);
    u.rawPassword = std::string(info.substr(colon + 1));
    // Pointer difference is valid because authority and info are views into text; the offset
    // counts from the start of the full text passed to ParseURL.
    u.rawPasswordAt = static_cast<std::size_t>(info.data() - text.data()) + colon + 1;
  }
  return {};
}

// The scheme when the text starts with one; an empty scheme and the whole text otherwise.
Result<std::pair<std::string_view, std::string_view>> SplitScheme(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A reference that starts with a digit or with "+-." has no scheme.
      if (i == 0) return std::pair{std::string_view{}, s};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      return std::pair{s.substr(0, i), s.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string_view{}, s};
}

Result<URL> ParseWithoutFragment(std::string_view text) {
  // Only the head is checked here; ParseURL checks the fragment itself.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return Fail("invalid control character in URL");
  }
  URL u;
  auto split = SplitScheme(text);
  if (!split) return std::unexpected(split.error());
  u.scheme = ToLowerASCII(split->first);
  std::string_view rest = split->second;

  // Only a single "?" at the very end sets forceQuery; "a?b?" keeps "b?" as rawQuery.
  if (HasSuffix(rest, "?") && rest.find('?') == rest.size() - 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!HasPrefix(rest, "/")) {
    // The query is already removed, so "mailto:x?y" has opaque "x" and rawQuery "y".
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // "cache_object:foo/bar" is a malformed scheme, not a relative path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }
  // Without a scheme, "///x" stays a path, while "//host/p" has an authority.
  if ((!u.scheme.empty() || !HasPrefix(rest, "///")) && HasPrefix(rest, "//")) {
    std::string_view authority = rest.substr(2);
    // An authority with no "/" after it leaves an empty path.
    rest = {};
    if (std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = ParseAuthority(text, authority, u); !st) return std::unexpected(st.error());
  }
  auto path = Unescape(rest, Mode::Path);
  if (!path) return std::unexpected(path.error());
  u.path = std::move(*path);
  u.rawPath = std::string(rest);
  return u;
}

}  // namespace

// "example.com:8080" gives "example.com". A bracketed host keeps any zone, and one missing its "]"
// gives everything after "[".
std::string URL::hostname() const {
  std::string_view h = host;
  if (HasPrefix(h, "[")) {
    std::size_t close = h.rfind(']');
    return std::string(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  std::size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  return std::string(h);
}

// "[::1]:443" gives "443", "[::1]" gives "", and "host:" also gives "".
std::string URL::port() const {
  std::string_view h = host;
  if (HasPrefix(h, "[")) {
    std::size_t close = h.rfind(']');
    if (close == std::string_view::npos) return {};
    h = h.substr(close + 1);
    return HasPrefix(h, ":") && ValidOptionalPort(h) ? std::string(h.substr(1)) : std::string();
  }
  std::size_t colon = h.rfind(':');
  if (colon == std::string_view::npos || !ValidOptionalPort(h.substr(colon))) return {};
  return std::string(h.substr(colon + 1));
}

Result<URL> ParseURL(std::string_view text) {
  // Uses the first "#"; without one, the head is the whole text.
  std::size_t hash = text.find('#');
  std::string_view head = text.substr(0, hash);
  auto u = ParseWithoutFragment(head);
  // The fragment is checked and decoded only when the head parsed.
  if (u && hash != std::string_view::npos) {
    std::string_view frag = text.substr(hash + 1);
    for (unsigned char c : frag) {
      if (c < 0x20 || c == 0x7f) {
        u = Fail("invalid control character in URL");
        break;
      }
    }
    if (u) {
      auto decoded = Unescape(frag, Mode::Fragment);
      if (!decoded) {
        u = std::unexpected(decoded.error());
      } else {
        u->hasFragment = true;
        u->fragment = std::move(*decoded);
        u->rawFragment = std::string(frag);
      }
    }
  }
  // Each error is prefixed with the quoted head, never with the fragment.
  if (!u) return Fail(fmt::format("parse {}: {}", Quote(head), u.error().message()));
  return u;
}

// Without plusIsSpace, Path mode decodes escapes and keeps "+".
Result<std::string> PercentDecode(std::string_view text, bool plusIsSpace) {
  return Unescape(text, plusIsSpace ? Mode::QueryComponent : Mode::Path);
}

}  // namespace corvane::base
