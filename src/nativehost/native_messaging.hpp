#pragma once
// The extension's Chrome native-messaging host: length-prefixed JSON requests on standard input,
// replies on standard output, one at a time. Envelope actions sign and verify with the shared secret.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/logger.hpp"
#include "base/stop.hpp"

namespace corvane::nativehost {

// Largest request frame Chrome may send us (10 MiB); replies are not limited.
inline constexpr std::uint32_t kMaxNativeMessageBytes = 10485760;
inline constexpr std::int64_t kDefaultEnvelopeSkewMs = 30000;

// The trimmed CORVANE_EXTENSION_ID, empty when unset.
std::string explicitExtensionIDOverride();

// True for "chrome-extension://<id>" with or without one closing "/" (argument trimmed, case kept).
bool isNativeMessagingOrigin(std::string_view arg);

// Answers frames until the input ends cleanly, the stop signal fires (checked before each read) or
// reading or writing fails.
base::Status RunNativeMessaging(base::StopContext& stop, std::istream& in, std::ostream& out,
                                base::Logger& logger);

struct nativeMessageRequest {
  std::optional<base::Json> id;  // absent and null are alike
  std::string action;
  base::RawJSON params;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("id", &nativeMessageRequest::id),
                      base::Field("action", &nativeMessageRequest::action),
                      base::Field("params", &nativeMessageRequest::params)};
  }
};

struct nativeMessageResponse {
  std::optional<base::Json> id;
  base::Json result;
  std::optional<base::Json> error;
  static constexpr auto jsonFields() {
    return std::tuple{base::OmitEmpty("id", &nativeMessageResponse::id),
                      base::Field("result", &nativeMessageResponse::result),
                      base::OmitEmpty("error", &nativeMessageResponse::error)};
  }
};

struct bridgeEnvelopeParams {
  std::string rawPayload;
  std::int64_t timestamp = 0;
  std::string signature;
  std::int64_t maxSkewMs = 0;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("rawPayload", &bridgeEnvelopeParams::rawPayload),
                      base::Field("timestamp", &bridgeEnvelopeParams::timestamp),
                      base::Field("signature", &bridgeEnvelopeParams::signature),
                      base::Field("maxSkewMs", &bridgeEnvelopeParams::maxSkewMs)};
  }
};

// One request: the reply record with the request's id (failures travel inside "result").
nativeMessageResponse handleNativeMessage(const std::optional<base::Json>& id, std::string_view action,
                                          const base::RawJSON& params, base::Logger& logger);

// One frame's bytes; no value at the clean end (length 0, or input ending before a frame or its body).
base::Result<std::optional<std::string>> readChromeMessage(std::istream& in);
base::Status writeChromeMessage(std::ostream& out, const std::optional<base::Json>& id,
                                const base::Json& result, const std::optional<base::Json>& error);

std::string signBridgeEnvelope(std::string_view secret, std::string_view rawPayload, std::int64_t timestamp);
bool verifyBridgeEnvelope(std::string_view secret, std::string_view rawPayload, std::int64_t timestamp,
                          std::string_view signature, std::int64_t maxSkewMs, std::int64_t nowMillis);
// Trims both, hex-decodes both (either case) and compares in constant time; an empty or
// undecodable expected value never matches.
bool secureHexEquals(std::string_view expected, std::string_view given);

}  // namespace corvane::nativehost
