// Chrome's side of the native-messaging host: the first byte chooses whether the rest is the whole
// input stream (length-prefixed frames as Chrome writes them) or one frame body that gets its
// prefix here. Every reply must be one well-formed frame, and a signature the host made must verify.
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "base/stop.hpp"
#include "fuzz_support.hpp"
#include "nativehost/native_messaging.hpp"

namespace {

using namespace corvane;
constexpr std::string_view kSecret = "fuzz-shared-secret";

std::string Frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out = {static_cast<char>(n & 0xff), static_cast<char>(n >> 8 & 0xff),
                     static_cast<char>(n >> 16 & 0xff), static_cast<char>(n >> 24 & 0xff)};
  out.append(body);
  return out;
}

// A successful signing must verify at its own timestamp, and fail with one digit changed.
void CheckSignature(const nativehost::nativeMessageRequest& request, const base::Json& result) {
  if (!result.is_object() || !result.contains("signature")) return;
  auto params = base::Decode<nativehost::bridgeEnvelopeParams>(request.params.text);
  fuzz::Check(params.has_value());
  std::string signature = result["signature"].get<std::string>();
  fuzz::Check(nativehost::verifyBridgeEnvelope(kSecret, params->rawPayload, params->timestamp, signature, 0,
                                               params->timestamp));
  signature[0] = signature[0] == '0' ? '1' : '0';
  fuzz::Check(!nativehost::verifyBridgeEnvelope(kSecret, params->rawPayload, params->timestamp, signature, 0,
                                                params->timestamp));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::TempHome(kSecret);
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool oneBody = data[0] & 1;
  std::istringstream in(oneBody ? Frame(rest) : std::string(rest));
  std::ostringstream out;
  base::StopContext stop;
  auto status = nativehost::RunNativeMessaging(stop, in, out, fuzz::QuietLogger());
  if (oneBody) fuzz::Check(status.has_value());

  // Every reply is a frame holding one JSON object with a "result".
  std::istringstream replies(out.str());
  for (;;) {
    auto frame = nativehost::readChromeMessage(replies);
    fuzz::Check(frame.has_value());
    if (!*frame) break;
    fuzz::Check(base::IsValidJSON(**frame));
    auto reply = base::ParseJSON(**frame);
    fuzz::Check(reply && reply->is_object() && reply->contains("result"));
  }

  if (oneBody && base::IsValidJSON(rest)) {
    if (auto request = base::Decode<nativehost::nativeMessageRequest>(rest)) {
      auto reply =
          nativehost::handleNativeMessage(request->id, request->action, request->params, fuzz::QuietLogger());
      CheckSignature(*request, reply.result);
    }
  }
  return 0;
}
