#pragma once
// RFC 3986 reference parser. Reads a text the way a general URL parser does: the fragment after the
// first "#", the raw query after the first "?", a scheme only when it starts the text, an authority
// after "//" (user information up to the last "@", host with an optional all-digit port), a
// percent-decoded path. A scheme followed by something other than "/" keeps that rest as opaque
// ("about:blank": scheme "about", opaque "blank"). Refused: control characters, bad percent escapes,
// a text starting with ":", a relative reference whose first segment holds ":", a bad host or port,
// bad user information.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvane::base {

struct URL {
  std::string scheme;  // lower-cased; empty for a reference without a scheme
  std::string opaque;  // the rest after "scheme:" when it does not start with "/"; not decoded

  bool hasAuthority = false;      // the reference had "//" and an authority (possibly empty)
  bool hasUser = false;           // user information ("...@") was present
  std::string username;           // percent-decoded
  bool hasPassword = false;       // the user information held ":"
  std::string password;           // percent-decoded
  std::string rawPassword;        // as written
  std::size_t rawPasswordAt = 0;  // where rawPassword starts in the parsed text
  std::string host;               // host and ":port" as written (IPv6 keeps its brackets); escapes decoded

  std::string path;         // percent-decoded ("+" stays "+")
  std::string rawPath;      // the path as written
  std::string rawQuery;     // after the first "?", not decoded, without the "?"
  bool forceQuery = false;  // the text ended in a lone "?"
  std::string fragment;     // percent-decoded, without the "#"
  std::string rawFragment;  // as written
  bool hasFragment = false;

  // The host without its port and without IPv6 brackets.
  std::string hostname() const;
  // The digits after the host's ":", or empty.
  std::string port() const;
};

// Parses a URL reference; the error text says what is wrong ("parse \"...\": invalid port ...").
Result<URL> ParseURL(std::string_view text);

// Decodes %XX escapes (and "+" as a blank when plusIsSpace, for query components); a "%" not
// followed by two hex digits fails.
Result<std::string> PercentDecode(std::string_view text, bool plusIsSpace = false);

}  // namespace corvane::base
