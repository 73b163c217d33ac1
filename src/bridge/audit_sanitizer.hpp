#pragma once
// The payload sanitiser of journal entries (values under sensitive keys redacted, image data
// summarised, long texts cut) and the URL sanitiser (the password and secret-looking query and fragment
// parameters dropped), with the "/api/bridge/sanitize-audit" endpoint that lets the extension apply the
// same rules.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace corvane::bridge {

namespace detail {
template <std::size_t N>
constexpr bool ContainsAny(std::string_view s, const std::array<std::string_view, N>& fragments) {
  return std::ranges::any_of(fragments,
                             [&](std::string_view f) { return s.find(f) != std::string_view::npos; });
}
}  // namespace detail

inline constexpr std::array<std::string_view, 7> kSensitiveKeyFragments = {
    "password", "token", "secret", "cookie", "session_key", "authorization", "api_key"};

// The lower-cased key holds one of the sensitive fragments (password, token, secret, ...).
constexpr bool matchesSensitivePattern(std::string_view lowerKey) {
  return detail::ContainsAny(lowerKey, kSensitiveKeyFragments);
}

// A member key the code writes itself, judged by the key rule when the program is built (an entry is
// written for every call). ASCII only, where lower-casing is the same in both rules.
class AuditKey {
 public:
  template <std::size_t N>
  consteval AuditKey(const char (&key)[N]) : name_(key, N - 1), redacted_(Redacted(name_)) {}
  std::string_view name() const { return name_; }
  bool redacted() const { return redacted_; }

 private:
  static consteval bool Redacted(std::string_view key) {
    char lower[64] = {};
    if (key.size() > sizeof lower) throw "an audit key is short";
    for (std::size_t i = 0; i < key.size(); ++i) {
      const char c = key[i];
      if (static_cast<unsigned char>(c) >= 0x80) throw "an audit key is ASCII";
      lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return matchesSensitivePattern(std::string_view(lower, key.size()));
  }
  std::string_view name_;
  bool redacted_;
};
// The lower-cased query name holds one of token, key, secret, password.
bool matchesURLSensitivePattern(std::string_view lowerName);
// The key, lower-cased, holds "code".
bool isCodeKey(std::string_view key);
// "[image data redacted, %d bytes]" for a base64 image data URL; none for any other text.
std::optional<std::string> redactImageDataURL(std::string_view text);

// The recursive core: value as found under key.
base::Json sanitizeAuditAny(const base::Json& value, std::string_view key);
// An object sanitised member by member; anything that is not an object gives an empty object.
base::Json SanitizeAuditPayload(const base::Json& object);
// Whether SanitizeAuditPayload gives an object's member under this key back as it is, judged by the same
// verdicts and text rules, so that an object written member by member can be judged as it goes.
bool AuditSanitiserKeepsMember(AuditKey key, const base::Json& value);
bool AuditSanitiserKeepsText(AuditKey key, std::string_view text);
// The URL without its password and without query and fragment parameters whose names, as written or
// percent-decoded, look secret; everything else unchanged. The password is the one a browser reads
// ("https:u:pw@h", "https:\\u:pw@h" and "https://u:pw@h" alike); a text that does not parse as a URL
// also loses what stands between the first ":" and the last "@" after its "://".
std::string SanitizeAuditURL(std::string_view url);
// A value given where a URL was expected (a list, an object): every text in it, keys included, through
// SanitizeAuditURL.
base::Json SanitizeAuditURLsIn(const base::Json& value);

// Any JSON value: an object through SanitizeAuditPayload, any other value under the empty key.
base::Json handleSanitizeAudit(const base::Json& body);

}  // namespace corvane::bridge
