/*
 * Serves the browser extension's native-messaging requests over standard input and output, one
 * frame at a time. RunNativeMessaging reads a frame with readChromeMessage, decodes it into a
 * request, and hands the action to handleNativeMessage. handleNativeMessage either signs, verifies
 * or returns the shared secret, or answers any other action with a plain acknowledgement.
 * writeChromeMessage then frames the reply before the next read. The envelope handlers load the
 * secret again on every request, and a frame that does not decode gets no reply at all.
 */
#include "nativehost/native_messaging.hpp"

#include <array>
#include <istream>
#include <ostream>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "bridge/auth.hpp"
#include "nativehost/secret.hpp"
#include "platform/platform.hpp"

namespace corvane::nativehost {

namespace {

// Compared exactly, case kept, with the trimmed action; any other name gets the generic
// acknowledgement.
constexpr std::string_view kSignAction = "corvane.nativeHost.signBridgeEnvelope";
constexpr std::string_view kVerifyAction = "corvane.nativeHost.verifyBridgeEnvelope";
constexpr std::string_view kSecretAction = "corvane.nativeHost.getSharedSecret";

// Failures are still sent as the reply's result, with success false; handleNativeMessage never
// fills the reply's error field.
base::Json failure(std::string message) {
  return base::Json{{"error", std::move(message)}, {"success", false}};
}

// Reads up to n bytes; returns how many arrived before the input ended, or an error.
base::Result<std::size_t> readFull(std::istream& in, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    in.read(buf + got, static_cast<std::streamsize>(n - got));
    got += static_cast<std::size_t>(in.gcount());
    // A short read sets both eofbit and failbit, so eof must be tested first; testing fail first
    // would turn a clean end of input into an error.
    if (in.eof()) break;
    if (in.bad() || in.fail()) return base::Fail("read standard input failed");
  }
  return got;
}

base::Json signEnvelope(const base::RawJSON& rawParams) {
  auto params = base::Decode<bridgeEnvelopeParams>(rawParams.text);
  if (!params) return failure(params.error().message());
  // Refused before the secret is read, so the answer is the same with or without a secret.
  if (params->timestamp == 0) return failure("timestamp must be a number.");
  auto secret = LoadSharedSecret();
  if (!secret.ok()) return failure(secret.error->message());
  return base::Json{{"signature", signBridgeEnvelope(secret.secret, params->rawPayload, params->timestamp)},
                    {"success", true},
                    {"timestamp", params->timestamp}};
}

// Unlike signing, a zero timestamp gets through to verifyBridgeEnvelope, which reports valid
// false; here success true means only that the check ran.
base::Json verifyEnvelope(const base::RawJSON& rawParams) {
  auto params = base::Decode<bridgeEnvelopeParams>(rawParams.text);
  if (!params) return failure(params.error().message());
  auto secret = LoadSharedSecret();
  if (!secret.ok()) return failure(secret.error->message());
  bool valid = verifyBridgeEnvelope(secret.secret, params->rawPayload, params->timestamp, params->signature,
                                    params->maxSkewMs, base::NowUnixMillis());
  return base::Json{{"success", true}, {"valid", valid}};
}

base::Json sharedSecret() {
  auto secret = LoadSharedSecret();
  if (!secret.ok()) return failure(secret.error->message());
  // The path is reported even when the secret came from the environment variable, because
  // LoadSharedSecret always fills it.
  return base::Json{{"sharedSecret", secret.secret}, {"sharedSecretPath", secret.path}, {"success", true}};
}

}  // namespace

std::string explicitExtensionIDOverride() {
  return base::Trim(platform::GetEnv("CORVANE_EXTENSION_ID").value_or(""));
}

bool isNativeMessagingOrigin(std::string_view arg) {
  auto trimmed = base::TrimSpace(arg);
  if (trimmed.empty()) return false;
  std::string id = explicitExtensionIDOverride();
  // An override that is empty or only whitespace falls back to the built-in ID.
  if (id.empty()) id = bridge::defaultExtensionID;
  const std::string origin = "chrome-extension://" + id;
  return trimmed == origin || trimmed == origin + "/";
}

base::Result<std::optional<std::string>> readChromeMessage(std::istream& in) {
  std::array<char, 4> header{};
  auto got = readFull(in, header.data(), header.size());
  if (!got) return std::unexpected(got.error());
  // No bytes at all is the clean end between frames; one to three bytes is a cut header and an
  // error.
  if (*got == 0) return std::optional<std::string>{};
  if (*got < header.size()) return base::Fail("read native message length: unexpected EOF");
  std::uint32_t length = 0;
  // Least significant byte first: header bytes 10 00 00 00 give length 16, because the loop starts
  // at the last byte and each step shifts the earlier bytes up.
  for (int i = 3; i >= 0; --i)
    length = (length << 8) | static_cast<unsigned char>(header[static_cast<std::size_t>(i)]);
  if (length == 0) return std::optional<std::string>{};
  // Checked before the body is allocated, so a damaged header cannot ask for up to 4 GiB.
  if (length > kMaxNativeMessageBytes) {
    return base::Fail(fmt::format("message size {} exceeds maximum {}", length, kMaxNativeMessageBytes));
  }
  std::string body(length, '\0');
  got = readFull(in, body.data(), body.size());
  if (!got) return std::unexpected(got.error());
  if (*got == 0) return std::optional<std::string>{};
  if (*got < body.size()) return base::Fail("read native message body: unexpected EOF");
  return std::optional<std::string>{std::move(body)};
}

base::Status writeChromeMessage(std::ostream& out, const std::optional<base::Json>& id,
                                const base::Json& result, const std::optional<base::Json>& error) {
  auto encoded = base::Encode(nativeMessageResponse{id, result, error});
  if (!encoded) return base::Fail(base::Error::Wrap("encode native message: ", encoded.error()));
  const auto n = static_cast<std::uint32_t>(encoded->size());
  // Same byte order as the reader: a 300-byte reply gets the header 2C 01 00 00.
  const char header[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                          static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
  out.write(header, sizeof header);
  out.write(encoded->data(), static_cast<std::streamsize>(encoded->size()));
  // Flushed so the browser sees each reply before the next request is read; the stream check below
  // covers both the writes and the flush.
  out.flush();
  if (!out) return base::Fail("write native message: write standard output failed");
  return {};
}

nativeMessageResponse handleNativeMessage(const std::optional<base::Json>& id, std::string_view action,
                                          const base::RawJSON& params, base::Logger& logger) {
  std::string name(base::TrimSpace(action));
  if (name.empty()) name = "unknown";
  nativeMessageResponse reply{.id = id};
  if (name == kSignAction) {
    reply.result = signEnvelope(params);
  } else if (name == kVerifyAction) {
    reply.result = verifyEnvelope(params);
  } else if (name == kSecretAction) {
    reply.result = sharedSecret();
  } else {
    // Only unrecognised actions are logged; the envelope and secret actions leave no log line.
    logger.logf("native-host action={}", name);
    reply.result = base::Json{
        {"message",
         fmt::format("Action {} received. Commands run inside Chrome extension.", base::Quote(name))},
        {"success", true}};
  }
  return reply;
}

base::Status RunNativeMessaging(base::StopContext& stop, std::istream& in, std::ostream& out,
                                base::Logger& logger) {
  // A stop raised while a read is blocked takes effect only after that frame has been answered.
  while (!stop.stopped()) {
    auto frame = readChromeMessage(in);
    if (!frame) return std::unexpected(frame.error());
    if (!*frame) return {};
    // Not one JSON object with a text "action": nothing is answered.
    if (!base::IsValidJSON(**frame)) continue;
    auto request = base::Decode<nativeMessageRequest>(**frame);
    if (!request) continue;
    auto reply = handleNativeMessage(request->id, request->action, request->params, logger);
    // reply.error is always empty here, so no "error" key is written.
    if (auto st = writeChromeMessage(out, reply.id, reply.result, reply.error); !st) return st;
  }
  return {};
}

std::string signBridgeEnvelope(std::string_view secret, std::string_view rawPayload, std::int64_t timestamp) {
  return bridge::signPayload(secret, rawPayload, timestamp);
}

bool verifyBridgeEnvelope(std::string_view secret, std::string_view rawPayload, std::int64_t timestamp,
                          std::string_view signature, std::int64_t maxSkewMs, std::int64_t nowMillis) {
  if (timestamp == 0) return false;
  if (base::TrimSpace(signature).empty()) return false;
  // A zero or negative maxSkewMs uses the default; 0 and -5 both give 30000 ms.
  const std::int64_t skew = maxSkewMs > 0 ? maxSkewMs : kDefaultEnvelopeSkewMs;
  // The window is checked before any hashing.
  if (!base::WithinMillis(nowMillis, timestamp, skew)) return false;
  // The expected signature is recomputed from the same payload and timestamp, and compared through
  // secureHexEquals.
  return secureHexEquals(signBridgeEnvelope(secret, rawPayload, timestamp), signature);
}

bool secureHexEquals(std::string_view expected, std::string_view given) {
  auto want = base::HexDecode(base::TrimSpace(expected));
  return want && bridge::HexMatches(*want, base::TrimSpace(given));
}

}  // namespace corvane::nativehost
