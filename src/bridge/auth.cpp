#include "bridge/auth.hpp"

#include <array>
#include <charconv>

#include "base/crypto.hpp"
#include "base/time.hpp"

namespace corvane::bridge {

namespace {

// A signed integer in decimal, written on the stack: a signature check allocates nothing for it.
class Decimal {
 public:
  explicit Decimal(std::int64_t v) : end_(std::to_chars(buf_.data(), buf_.data() + buf_.size(), v).ptr) {}
  std::string_view text() const { return {buf_.data(), static_cast<std::size_t>(end_ - buf_.data())}; }

 private:
  std::array<char, 24> buf_{};  // "-9223372036854775808" is the longest
  char* end_;
};

std::string_view bytesOf(const std::array<std::uint8_t, 32>& mac) {
  return {reinterpret_cast<const char*>(mac.data()), mac.size()};
}

}  // namespace

std::string signPayload(std::string_view secret, std::string_view payload, std::int64_t timestamp) {
  return base::HexEncode(base::HmacSha256(secret, {Decimal(timestamp).text(), ".", payload}));
}

bool HexMatches(std::string_view expected, std::string_view givenHex) {
  if (expected.empty()) return false;
  auto given = base::HexDecode(givenHex);
  return given && base::ConstantTimeEquals(expected, *given);
}

bool SignatureMatches(std::string_view secret, std::initializer_list<std::string_view> pieces,
                      std::string_view givenHex) {
  const auto expected = base::HmacSha256(secret, pieces);
  return HexMatches(bytesOf(expected), givenHex);
}

// The window is checked only for a matching signature, so a stale one fails exactly like a wrong one.
bool verifySignature(std::string_view secret, std::string_view payload, std::string_view signature,
                     std::int64_t timestamp, std::int64_t nowMillis) {
  return SignatureMatches(secret, {Decimal(timestamp).text(), ".", payload}, signature) &&
         base::WithinMillis(nowMillis, timestamp, kSignatureMaxSkewMs);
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
                          std::string_view signature, std::int64_t timestamp, std::int64_t nowMillis,
                          const base::TextIndex* index) {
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
  return SignatureMatches(
             secret, {Decimal(timestamp).text(), ".{\"id\":", Decimal(id).text(), ",\"result\":", value, "}"},
             signature) &&
         base::WithinMillis(nowMillis, timestamp, kSignatureMaxSkewMs);
}

}  // namespace corvane::bridge
