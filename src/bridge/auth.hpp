#pragma once
// Signatures of the extension link: HMAC-SHA256 over "<timestamp>.<payload>" and the canonical
// payload text both ends must build byte for byte. Pure: the caller passes the time to check against.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace corvane::bridge {

// Allowed clock skew of a link signature, inclusive, in both directions.
inline constexpr std::int64_t kSignatureMaxSkewMs = 30000;

// The extension whose origin is admitted when CORVANE_EXTENSION_ID names no other.
inline constexpr std::string_view defaultExtensionID = "hbfmlaeockgjpnidcfhbeoamlgkjpcne";

// Lower-case hex of HMAC-SHA256(secret, decimal timestamp + "." + payload).
std::string signPayload(std::string_view secret, std::string_view payload, std::int64_t timestamp);

// True when givenHex (either case) decodes to exactly the expected bytes, every byte looked at; an
// empty expected value never matches. Every signature comparison ends here.
bool HexMatches(std::string_view expected, std::string_view givenHex);

// True when givenHex is the HMAC-SHA256 keyed by the secret over the pieces written one after the
// other (compared with HexMatches), without building their concatenation.
bool SignatureMatches(std::string_view secret, std::initializer_list<std::string_view> pieces,
                      std::string_view givenHex);

// True when the signature (hex, either case) matches and the timestamp lies within
// kSignatureMaxSkewMs of nowMillis (the wall clock, at the link).
bool verifySignature(std::string_view secret, std::string_view payload, std::string_view signature,
                     std::int64_t timestamp, std::int64_t nowMillis);

// verifySignature of the reply payload {"id":id,"result":result} without building that text. The index,
// when given, is that of the message the result was cut out of.
bool verifyReplySignature(std::string_view secret, std::int64_t id, const base::RawSpan& result,
                          std::string_view signature, std::int64_t timestamp, std::int64_t nowMillis,
                          const base::TextIndex* index = nullptr);

// The canonical payload: items read as key, value, key, value ... written in the given order with no
// white space. Values are base::Json (base::RawValue for a raw JSON text, null for an absent value).
// An odd number of items gives "{}".
std::string signedPayloadJSON(const std::vector<base::Json>& items);

// One value as compact JSON without HTML escaping; a value that cannot be written is "null".
std::string marshalBridgePayload(const base::Json& value);

}  // namespace corvane::bridge
