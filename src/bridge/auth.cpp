#include "bridge/auth.hpp"

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/time.hpp"

namespace corvane::bridge {

std::string signPayload(std::string_view secret, std::string_view payload, std::int64_t timestamp) {
  std::string message = std::to_string(timestamp);
  message.push_back('.');
  message.append(payload);
  return base::HexEncode(base::HmacSha256(secret, message));
}

namespace {

bool signatureMatches(std::string_view secret, std::string_view payload, std::string_view signature,
                      std::int64_t timestamp) {
  auto expected = base::HexDecode(signPayload(secret, payload, timestamp));
  auto given = base::HexDecode(signature);
  if (!expected || !given || expected->empty() || expected->size() != given->size()) return false;
  return base::ConstantTimeEquals(*expected, *given);
}

}  // namespace

// The clock is read only for a matching signature, so a stale one fails exactly like a wrong one.
bool verifySignatureAt(std::string_view secret, std::string_view payload, std::string_view signature,
                       std::int64_t timestamp, std::int64_t nowMillis) {
  return signatureMatches(secret, payload, signature, timestamp) &&
         base::WithinMillis(nowMillis, timestamp, kSignatureMaxSkewMs);
}

bool verifySignature(std::string_view secret, std::string_view payload, std::string_view signature,
                     std::int64_t timestamp) {
  return signatureMatches(secret, payload, signature, timestamp) &&
         base::WithinMillis(base::NowUnixMillis(), timestamp, kSignatureMaxSkewMs);
}

std::string marshalBridgePayload(const base::Json& value) {
  base::JsonWriter w({.escapeHTML = false});
  w.value(value);
  auto text = w.take();
  // Nothing of a partial writing survives: the whole value becomes null.
  if (!text) return "null";
  return std::move(*text);
}

std::string signedPayloadJSON(const std::vector<base::Json>& items) {
  if (items.size() % 2 != 0) return "{}";
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); i += 2) {
    if (i > 0) out.push_back(',');
    out += marshalBridgePayload(items[i]);
    out.push_back(':');
    out += marshalBridgePayload(items[i + 1]);
  }
  out.push_back('}');
  return out;
}

bool verifyReplySignature(std::string_view secret, std::int64_t id, const base::RawSpan& result,
                          std::string_view signature, std::int64_t timestamp, const base::TextIndex* index) {
  // A reply is nearly always compact already: then its text is signed where it lies.
  std::string compacted;
  std::string_view value = "null";
  if (!result.empty()) {
    // A span was cut out of a decoded message: one valid value already.
    if (base::IsCompactValue(result.text, index)) {
      value = result.text;
    } else if (auto c = base::CompactJSON(result.text, false)) {
      compacted = std::move(*c);
      value = compacted;
    }
  }
  const std::string head = fmt::format("{}.{{\"id\":{},\"result\":", timestamp, id);
  auto expected = base::HmacSha256(secret, {head, value, "}"});
  auto given = base::HexDecode(signature);
  if (!given || given->size() != expected.size()) return false;
  return base::ConstantTimeEquals(
             std::string_view(reinterpret_cast<const char*>(expected.data()), expected.size()), *given) &&
         base::WithinMillis(base::NowUnixMillis(), timestamp, kSignatureMaxSkewMs);
}

}  // namespace corvane::bridge
