// One text message from the extension, as the link's read loop takes it: decode it, describe it for
// the log, check its signature for its kind, and hand a signed reply's result to what the tool call
// does with it. The first byte chooses whether the rest is taken as written or first signed here
// with the fixed secret, so that mutated messages still get past the signature check.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "bridge/auth.hpp"
#include "bridge/slot_state.hpp"
#include "bridge/snapshot_diff.hpp"
#include "bridge/tool_call.hpp"
#include "bridge/websocket.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace corvane;
using fuzz::Check;
constexpr std::string_view kSecret = "fuzz-link-secret";

// The payload the read loop checks a message's signature against; none for a message it ignores.
std::optional<std::string> SignedPayload(const bridge::ExtensionMessage& m) {
  if (m.type == "hello") return bridge::HelloPayload(m);
  if (m.type == "heartbeat") return bridge::HeartbeatPayload();
  if (!m.id) return std::nullopt;
  return bridge::ReplyPayload(*m.id, m.result);
}

// The message with a correct signature over its own payload, or none when it does not decode.
std::optional<std::string> SignHere(std::string_view raw) {
  auto m = bridge::DecodeExtensionMessage(raw);
  if (!m) return std::nullopt;
  auto doc = base::ParseJSON(raw);
  if (!doc || !doc->is_object()) return std::nullopt;
  // Written once without the signature, so the result's text is the one that will be read back.
  (*doc)["signature"] = "";
  auto text = base::Write(*doc);
  if (!text) return std::nullopt;
  auto rewritten = bridge::DecodeExtensionMessage(*text);
  if (!rewritten) return std::nullopt;
  auto payload = SignedPayload(*rewritten);
  if (!payload) return std::nullopt;
  (*doc)["signature"] = bridge::signPayload(kSecret, *payload, rewritten->timestamp);
  auto signedText = base::Write(*doc);
  if (!signedText) return std::nullopt;
  return *signedText;
}

// What the tool call does with a reply's result.
void UseResult(const bridge::ExtensionMessage& m) {
  const std::string raw(m.result.text);
  if (auto compact = base::CompactJSON(raw.empty() ? "null" : raw, true)) Check(base::IsValidJSON(*compact));
  (void)base::Write(bridge::buildScreenshotResult(raw));
  bridge::BridgeManagedSlotState slots;
  bridge::syncBridgeManagedSlotState(&slots, "corvane_create_slot", raw, "fuzz-session");
  bridge::SnapshotBaselines baselines;
  if (baselines.storeSnapshotBaselineFromResult("fuzz-session", raw)) {
    if (auto stored = baselines.getStoredSnapshotBaseline("fuzz-session")) {
      auto diff = baselines.runSnapshotDiff(base::Json{{"after", *stored}}, "fuzz-session");
      if (diff) (void)base::Encode(*diff);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool signHere = data[0] & 1;
  std::string raw(rest);
  if (signHere) {
    auto signedText = SignHere(rest);
    if (!signedText) return 0;
    raw = std::move(*signedText);
  }

  auto m = bridge::DecodeExtensionMessage(raw);
  if (m) Check(base::IsValidJSON(raw));
  // The log line holds none of the peer's line breaks and stays short.
  std::string line = bridge::DescribeExtensionMessage(m, raw.size());
  Check(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos);
  Check(line.size() < 1024);
  if (!m) return 0;

  auto payload = SignedPayload(*m);
  if (!payload) return 0;
  // Checked at the message's own time, so that a signature made for the seed still holds.
  const bool valid = bridge::verifySignature(kSecret, *payload, m->signature, m->timestamp, m->timestamp);
  if (signHere) Check(valid);
  if (!valid) return 0;
  // Outside the time window, or under another secret, the same signature fails.
  if (m->timestamp < std::numeric_limits<std::int64_t>::max() - bridge::kSignatureMaxSkewMs) {
    Check(!bridge::verifySignature(kSecret, *payload, m->signature, m->timestamp,
                                   m->timestamp + bridge::kSignatureMaxSkewMs + 1));
  }
  Check(!bridge::verifySignature("another secret", *payload, m->signature, m->timestamp, m->timestamp));
  if (m->type != "hello" && m->type != "heartbeat") UseResult(*m);
  return 0;
}
