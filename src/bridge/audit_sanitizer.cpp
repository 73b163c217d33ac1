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

bool AuditSanitiserKeeps(const base::Json& object) {
  return object.is_object() && KeptAsIs(object, "", Judge(object, ""));
}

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

// A query or fragment piece whose name, as written or percent-decoded, looks secret. decodedOnly tells
// that only the decoded name did.
bool SecretPiece(std::string_view piece, bool decodeNames, bool* decodedOnly) {
  std::string_view name = piece.substr(0, piece.find('='));
  if (matchesURLSensitivePattern(base::ToLower(name))) return true;
  if (!decodeNames || name.find('%') == std::string_view::npos) return false;
  auto decoded = base::PercentDecode(name);
  if (!decoded || !matchesURLSensitivePattern(base::ToLower(*decoded))) return false;
  if (decodedOnly != nullptr) *decodedOnly = true;
  return true;
}

// The query after the first "?" (up to the first "#" after it) without empty and secret pieces; an
// emptied query goes with its "?".
std::string WithoutSecretQuery(std::string_view url, bool decodeNames, bool* decodedOnly) {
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
    if (piece.empty() || SecretPiece(piece, decodeNames, decodedOnly)) continue;
    kept.push_back(piece);
  }
  std::string out(before);
  if (!kept.empty()) out += "?" + base::Join(kept, "&");
  out += fragment;
  return out;
}

// A fragment of name=value pieces loses its secret pieces by the query's rule, and its "#" when none is
// left. One without "=" (a route, an anchor) or without a secret piece is left as written.
bool DropSecretFragment(std::string& url) {
  const auto h = url.find('#');
  if (h == std::string::npos) return false;
  std::string_view fragment = std::string_view(url).substr(h + 1);
  if (fragment.find('=') == std::string_view::npos) return false;
  std::vector<std::string> kept;
  bool dropped = false;
  for (const auto& piece : base::Split(fragment, "&")) {
    if (piece.empty()) continue;
    if (SecretPiece(piece, true, nullptr)) {
      dropped = true;
      continue;
    }
    kept.push_back(piece);
  }
  if (!dropped) return false;
  url.resize(h);
  if (!kept.empty()) url += "#" + base::Join(kept, "&");
  return true;
}

// The password of a text that does not parse: what stands between the first ":" and the last "@" of the
// part after "//" (before the first "/", "?" or "#"). An empty one is left, as a parsed URL's is.
void DropPasswordAsWritten(std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos || scheme > url.find_first_of("?#")) return;
  const auto start = scheme + 3;
  const auto end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = std::string_view(url).substr(start, end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return;
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos || colon + 1 == at) return;
  url.erase(start + colon, at - colon);
}

}  // namespace

std::string SanitizeAuditURL(std::string_view url) {
  if (base::TrimSpace(url).empty()) return "";
  bool widened = false;  // a rule beyond the query names as written changed the text
  std::string out = WithoutSecretQuery(url, true, &widened);
  if (DropSecretFragment(out)) widened = true;
  // User information stands before the first "?" or "#"; a plain URL is never parsed.
  const auto at = url.find('@');
  const bool mayHaveUser =
      at != std::string_view::npos && url.substr(0, at).find_first_of("?#") == std::string_view::npos;
  if (!widened && !mayHaveUser) return out;
  auto parsed = base::ParseURL(url);
  if (!parsed) {
    // A text that does not read as a URL still keeps no secret: the rules apply to it as text.
    DropPasswordAsWritten(out);
    return out;
  }
  // The queries and the fragment were cut behind the authority, so the password stands where it stood.
  if (parsed->hasPassword && !parsed->rawPassword.empty())
    out.erase(parsed->rawPasswordAt - 1, parsed->rawPassword.size() + 1);
  return out;
}

base::Json handleSanitizeAudit(const base::Json& body) {
  return body.is_object() ? SanitizeAuditPayload(body) : sanitizeAuditAny(body, "");
}

}  // namespace corvane::bridge
