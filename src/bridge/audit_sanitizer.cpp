#include "bridge/audit_sanitizer.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace corvane::bridge {

namespace {

constexpr std::array<std::string_view, 4> kURLSensitiveFragments = {"token", "key", "secret", "password"};

constexpr std::size_t kMaxPlainText = 1000;
constexpr std::size_t kCutPlainText = 500;
constexpr std::size_t kMaxCodeText = 5000;

std::string MaskedLength(std::size_t n) { return "[MASKED length=" + std::to_string(n) + "]"; }

std::size_t PlainTextLength(const base::Json& v) {
  if (base::IsRaw(v)) return base::RawText(v).size();
  auto text = base::Write(v, {.escapeHTML = false});
  return text ? text->size() : 0;
}

// What the sanitiser does with a value under a key, decided in one place for sanitising and for the
// check that it would keep an entry as it is.
enum class Verdict { kKept, kRedacted, kWalked, kText, kMasked };

// sensitive() tells whether the key is one whose values are redacted; it is asked only of a value that is
// not null.
template <class Sensitive>
Verdict JudgeBy(const base::Json& value, Sensitive sensitive) {
  if (value.is_null()) return Verdict::kKept;
  if (sensitive()) return Verdict::kRedacted;
  if (value.is_boolean() || value.is_number()) return Verdict::kKept;
  if (value.is_object() || value.is_array()) return Verdict::kWalked;
  if (value.is_string()) return Verdict::kText;
  return Verdict::kMasked;
}

Verdict Judge(const base::Json& value, std::string_view key) {
  return JudgeBy(value, [key] { return matchesSensitivePattern(base::ToLower(key)); });
}

enum class TextRule { kKept, kImageData, kCodeCut, kCut };

// A long text under a code key is named by its size; any other long text is cut.
TextRule RuleForLongText(std::string_view text, std::string_view key) {
  return text.size() > kMaxCodeText && isCodeKey(key) ? TextRule::kCodeCut : TextRule::kCut;
}

// An image data URL under "dataUrl" is summarised; a text that is not long stays as it is.
inline TextRule RuleForText(std::string_view text, std::string_view key) {
  if (text.starts_with("data:image/") && base::EqualFold(key, "dataUrl") &&
      text.find(";base64,") != std::string_view::npos)
    return TextRule::kImageData;
  if (text.size() <= kMaxPlainText) return TextRule::kKept;
  return RuleForLongText(text, key);
}

base::Json SanitizeText(const std::string& text, std::string_view key) {
  switch (RuleForText(text, key)) {
    case TextRule::kImageData:
      if (auto redacted = redactImageDataURL(text)) return *redacted;
      break;
    case TextRule::kCodeCut: return "[code truncated, " + std::to_string(text.size()) + " chars]";
    case TextRule::kCut: return std::string(base::CutBytes(text, kCutPlainText)) + "...[truncated]";
    case TextRule::kKept: break;
  }
  return text;
}

}  // namespace

bool matchesURLSensitivePattern(std::string_view lowerName) {
  return detail::ContainsAny(lowerName, kURLSensitiveFragments);
}

bool isCodeKey(std::string_view key) { return base::ToLower(key).find("code") != std::string::npos; }

std::optional<std::string> redactImageDataURL(std::string_view text) {
  constexpr std::string_view kMarker = ";base64,";
  if (!text.starts_with("data:image/")) return std::nullopt;
  auto at = text.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view data = text.substr(at + kMarker.size());
  auto decoded = base::Base64Decode(data);
  std::size_t n = decoded ? decoded->size() : data.size();
  return "[image data redacted, " + std::to_string(n) + " bytes]";
}

base::Json sanitizeAuditAny(const base::Json& value, std::string_view key) {
  switch (Judge(value, key)) {
    case Verdict::kKept: return value;
    case Verdict::kRedacted: return "[REDACTED]";
    case Verdict::kWalked:
      if (value.is_object()) {
        base::Json out = base::Json::object();
        for (const auto& [k, v] : value.items()) out[k] = sanitizeAuditAny(v, k);
        return out;
      } else {
        base::Json out = base::Json::array();
        for (const auto& v : value) out.push_back(sanitizeAuditAny(v, key));
        return out;
      }
    case Verdict::kText: return SanitizeText(value.get_ref<const std::string&>(), key);
    case Verdict::kMasked: break;
  }
  return MaskedLength(PlainTextLength(value));
}

namespace {

// Whether sanitising gives the value back as it is, for the sanitiser's verdict on it under its key.
bool KeptAsIs(const base::Json& value, std::string_view key, Verdict verdict) {
  switch (verdict) {
    case Verdict::kKept: return true;
    case Verdict::kWalked:
      if (value.is_object()) {
        for (const auto& [k, v] : value.items()) {
          if (!KeptAsIs(v, k, Judge(v, k))) return false;
        }
      } else {
        for (const auto& v : value) {
          if (!KeptAsIs(v, key, Judge(v, key))) return false;
        }
      }
      return true;
    case Verdict::kText: return RuleForText(value.get_ref<const std::string&>(), key) == TextRule::kKept;
    case Verdict::kRedacted:
    case Verdict::kMasked: break;
  }
  return false;
}

}  // namespace

bool AuditSanitiserKeepsMember(AuditKey key, const base::Json& value) {
  return KeptAsIs(value, key.name(), JudgeBy(value, [key] { return key.redacted(); }));
}

bool AuditSanitiserKeepsText(AuditKey key, std::string_view text) {
  return !key.redacted() && RuleForText(text, key.name()) == TextRule::kKept;
}

base::Json SanitizeAuditPayload(const base::Json& object) {
  if (!object.is_object()) return base::Json::object();
  return sanitizeAuditAny(object, "");
}

namespace {

// A query or fragment piece whose name, as written or percent-decoded, looks secret.
bool SecretPiece(std::string_view piece) {
  std::string_view name = piece.substr(0, piece.find('='));
  if (matchesURLSensitivePattern(base::ToLower(name))) return true;
  if (name.find('%') == std::string_view::npos) return false;
  auto decoded = base::PercentDecode(name);
  return decoded && matchesURLSensitivePattern(base::ToLower(*decoded));
}

// The query after the first "?" (up to the first "#" after it) without empty and secret pieces; an
// emptied query goes with its "?".
std::string WithoutSecretQuery(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string_view before = url.substr(0, q);
  std::string_view rest = url.substr(q + 1);
  std::string_view query = rest, fragment;
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    query = rest.substr(0, h);
    fragment = rest.substr(h);
  }
  if (query.empty()) return std::string(url);
  std::vector<std::string> kept;
  for (const auto& piece : base::Split(query, "&")) {
    if (piece.empty() || SecretPiece(piece)) continue;
    kept.push_back(piece);
  }
  std::string out(before);
  if (!kept.empty()) out += "?" + base::Join(kept, "&");
  out += fragment;
  return out;
}

// A fragment of name=value pieces loses its secret pieces by the query's rule, and its "#" when none is
// left. One without "=" (a route, an anchor) or without a secret piece is left as written.
void DropSecretFragment(std::string& url) {
  const auto h = url.find('#');
  if (h == std::string::npos) return;
  std::string_view fragment = std::string_view(url).substr(h + 1);
  if (fragment.find('=') == std::string_view::npos) return;
  std::vector<std::string> kept;
  bool dropped = false;
  for (const auto& piece : base::Split(fragment, "&")) {
    if (piece.empty()) continue;
    if (SecretPiece(piece)) {
      dropped = true;
      continue;
    }
    kept.push_back(piece);
  }
  if (!dropped) return;
  url.resize(h);
  if (!kept.empty()) url += "#" + base::Join(kept, "&");
}

// Where a password stands in the text: from its ":" up to the "@" that ends the user information.
struct PasswordSpan {
  std::size_t from = 0, to = 0;
};

// The user information of an authority that starts at start and ends before the first of ends: the
// password is what stands between the first ":" and the last "@". An empty one is left, as a browser
// reads none there.
std::optional<PasswordSpan> PasswordIn(std::string_view url, std::size_t start, std::string_view ends) {
  const std::size_t end = std::min(url.find_first_of(ends, start), url.size());
  const std::size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::nullopt;
  const std::size_t colon = url.substr(0, at).find(':', start);
  if (colon == std::string_view::npos || colon + 1 == at) return std::nullopt;
  return PasswordSpan{colon, at};
}

constexpr std::array<std::string_view, 6> kSpecialSchemes = {"http", "https", "ws", "wss", "ftp", "file"};

// A browser reads a URL without its tabs and line breaks.
constexpr bool Ignored(char c) { return c == '\t' || c == '\n' || c == '\r'; }
constexpr bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsSchemeByte(char c) {
  return IsAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::size_t SkipIgnored(std::string_view url, std::size_t i) {
  while (i < url.size() && Ignored(url[i])) ++i;
  return i;
}

// The end of a run of "/" and "\" that starts at i, and how many it holds.
std::pair<std::size_t, std::size_t> SlashRun(std::string_view url, std::size_t i) {
  std::size_t n = 0;
  for (i = SkipIgnored(url, i); i < url.size() && (url[i] == '/' || url[i] == '\\');
       i = SkipIgnored(url, i + 1))
    ++n;
  return {i, n};
}

// The password as a browser reads the text. After "scheme:" of a special scheme any run of "/" and "\"
// (none too) starts the authority, which "\" ends as "/" does; another scheme has one only after
// "//". A reference without a scheme is read against the page's URL, where two or more of them start
// one. Leading blanks and control characters go first, and tabs and line breaks count nowhere.
std::optional<PasswordSpan> BrowserPassword(std::string_view url) {
  std::size_t i = 0;
  while (i < url.size() && static_cast<unsigned char>(url[i]) <= 0x20) ++i;
  const std::size_t first = i;
  char scheme[8];
  std::size_t n = 0;  // scheme bytes read; only a scheme of up to 8 is looked up
  for (i = SkipIgnored(url, i); i < url.size() && (n > 0 ? IsSchemeByte(url[i]) : IsAlpha(url[i]));
       i = SkipIgnored(url, i + 1)) {
    if (n < sizeof scheme) scheme[n] = static_cast<char>(url[i] | 0x20);
    ++n;
  }
  if (n > 0 && i < url.size() && url[i] == ':') {
    const std::string_view name(scheme, std::min(n, sizeof scheme));
    if (n <= sizeof scheme && std::ranges::find(kSpecialSchemes, name) != kSpecialSchemes.end())
      return PasswordIn(url, SlashRun(url, i + 1).first, "/\\?#");
    const std::size_t a = SkipIgnored(url, i + 1);
    if (a < url.size() && url[a] == '/') {
      const std::size_t b = SkipIgnored(url, a + 1);
      if (b < url.size() && url[b] == '/') return PasswordIn(url, b + 1, "/?#");
    }
    return std::nullopt;
  }
  const auto [start, slashes] = SlashRun(url, first);
  if (slashes < 2) return std::nullopt;
  return PasswordIn(url, start, "/\\?#");
}

// The password of a text that does not parse, as written: what stands between the first ":" and the
// last "@" of the part after "://" (before the first "/", "?" or "#").
std::optional<PasswordSpan> WrittenPassword(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme > url.find_first_of("?#")) return std::nullopt;
  return PasswordIn(url, scheme + 3, "/?#");
}

}  // namespace

std::string SanitizeAuditURL(std::string_view url) {
  if (base::TrimSpace(url).empty()) return "";
  std::string out = WithoutSecretQuery(url);
  DropSecretFragment(out);
  // User information stands before the first "?" or "#"; a URL without it is read no further.
  const auto at = url.find('@');
  if (at == std::string_view::npos || url.substr(0, at).find_first_of("?#") != std::string_view::npos)
    return out;
  std::optional<PasswordSpan> read = BrowserPassword(url), written = WrittenPassword(url);
  // A text that does not parse as a URL also loses what its authority holds as written, where that is
  // more than a browser reads (a "\" in the user information ends a browser's authority).
  if (written && read && read->from <= written->from && written->to <= read->to) written.reset();
  if (written && base::ParseURL(url)) written.reset();
  // The queries and the fragment were cut behind the authority, so a password stands where it stood.
  if (read && written && written->from < read->from) std::swap(read, written);
  if (read && written && written->from <= read->to) {
    read->to = std::max(read->to, written->to);
    written.reset();
  }
  for (const auto& span : {written, read})
    if (span) out.erase(span->from, span->to - span->from);
  return out;
}

base::Json SanitizeAuditURLsIn(const base::Json& value) {
  if (value.is_string()) return SanitizeAuditURL(value.get_ref<const std::string&>());
  if (value.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& v : value) out.push_back(SanitizeAuditURLsIn(v));
    return out;
  }
  if (value.is_object()) {
    base::Json out = base::Json::object();
    for (const auto& [k, v] : value.items()) out[SanitizeAuditURL(k)] = SanitizeAuditURLsIn(v);
    return out;
  }
  return value;
}

base::Json handleSanitizeAudit(const base::Json& body) {
  return body.is_object() ? SanitizeAuditPayload(body) : sanitizeAuditAny(body, "");
}

}  // namespace corvane::bridge
