#include "bridge/audit_sanitizer.hpp"

#include <array>
#include <vector>

#include "base/crypto.hpp"
#include "base/text.hpp"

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

base::Json SanitizeText(const std::string& text, std::string_view key) {
  if (base::EqualFold(key, "dataUrl")) {
    if (auto redacted = redactImageDataURL(text)) return *redacted;
  }
  if (isCodeKey(key) && text.size() > kMaxCodeText)
    return "[code truncated, " + std::to_string(text.size()) + " chars]";
  if (text.size() <= kMaxPlainText) return text;
  return std::string(base::CutBytes(text, kCutPlainText)) + "...[truncated]";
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
  if (value.is_null()) return nullptr;
  if (matchesSensitivePattern(base::ToLower(key))) return "[REDACTED]";
  if (value.is_boolean() || value.is_number()) return value;
  if (value.is_object()) {
    base::Json out = base::Json::object();
    for (const auto& [k, v] : value.items()) out[k] = sanitizeAuditAny(v, k);
    return out;
  }
  if (value.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& v : value) out.push_back(sanitizeAuditAny(v, key));
    return out;
  }
  if (value.is_string()) return SanitizeText(value.get_ref<const std::string&>(), key);
  return MaskedLength(PlainTextLength(value));
}

namespace {

bool KeptText(std::string_view text, std::string_view key) {
  if (text.size() > kMaxPlainText) return false;
  // A short text changes only as an image data URL under "dataUrl".
  return !(text.starts_with("data:image/") && base::EqualFold(key, "dataUrl"));
}

bool KeptAsIs(const base::Json& value, std::string_view key) {
  if (value.is_null()) return true;
  if (matchesSensitivePattern(base::ToLower(key))) return false;
  if (value.is_boolean() || value.is_number()) return true;
  if (value.is_object()) {
    for (const auto& [k, v] : value.items()) {
      if (!KeptAsIs(v, k)) return false;
    }
    return true;
  }
  if (value.is_array()) {
    for (const auto& v : value) {
      if (!KeptAsIs(v, key)) return false;
    }
    return true;
  }
  if (!value.is_string()) return false;
  return KeptText(value.get_ref<const std::string&>(), key);
}

}  // namespace

bool AuditSanitiserKeeps(const base::Json& object) { return object.is_object() && KeptAsIs(object, ""); }

bool AuditSanitiserKeepsMember(std::string_view key, const base::Json& value) { return KeptAsIs(value, key); }

bool AuditSanitiserKeepsText(AuditKey key, std::string_view text) {
  return !key.redacted() && KeptText(text, key.name());
}

base::Json SanitizeAuditPayload(const base::Json& object) {
  if (!object.is_object()) return base::Json::object();
  return sanitizeAuditAny(object, "");
}

std::string SanitizeAuditURL(std::string_view url) {
  if (base::TrimSpace(url).empty()) return "";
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
    if (piece.empty()) continue;
    std::string_view name = std::string_view(piece).substr(0, piece.find('='));
    if (matchesURLSensitivePattern(base::ToLower(name))) continue;
    kept.push_back(piece);
  }
  std::string out(before);
  if (!kept.empty()) out += "?" + base::Join(kept, "&");
  out += fragment;
  return out;
}

base::Json handleSanitizeAudit(const base::Json& body) {
  return body.is_object() ? SanitizeAuditPayload(body) : sanitizeAuditAny(body, "");
}

}  // namespace corvane::bridge
