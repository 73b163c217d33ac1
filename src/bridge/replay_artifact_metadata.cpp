/*
 * Reads the artifact options and journal values for the artifact builder and produces its
 * signature. Numbers go through FiniteFloat, durations through ToDurationMs with a fallback, and
 * timestamps through ToTimestampMs. The options default to no session filter, errors excluded and
 * 300 ms steps. The signature writes one fixed six-key object per kept entry into a JSON array and
 * hashes that text with SHA-256.
 */
#include "bridge/replay_artifact_metadata.hpp"

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "bridge/replay_context_lock.hpp"
#include "bridge/replay_shared.hpp"

namespace corvane::bridge {

std::optional<double> replayFloatValue(const base::Json& value) { return FiniteFloat(value); }

std::int64_t replayDurationFromValue(const base::Json* value, std::int64_t fallback) {
  const std::optional<double> number = value != nullptr ? replayFloatValue(*value) : std::nullopt;
  // With no number, ToDurationMs receives false and 0, and decides whether the fallback applies.
  return ToDurationMs(number.has_value(), fallback, number.value_or(0));
}

std::optional<std::int64_t> replayTimestampValue(const base::Json& entry) {
  const base::Json* ts = JsonPath(entry, {"timestamp"});
  if (ts == nullptr || !ts->is_string() || ts->get_ref<const std::string&>().empty()) return std::nullopt;
  return ToTimestampMs(ts->get_ref<const std::string&>());
}

ReplayArtifactOptions readReplayArtifactOptions(const base::Json& options) {
  ReplayArtifactOptions out;
  if (const base::Json* s = JsonPath(options, {"sessionId"}); s != nullptr && s->is_string()) {
    // The filter is trimmed, so a whitespace-only session id turns into no filter.
    out.sessionId = base::Trim(s->get_ref<const std::string&>());
  }
  const base::Json* include = JsonPath(options, {"includeErrors"});
  // Only a JSON true enables errors; the text "true" or the number 1 does not.
  out.includeErrors = include != nullptr && include->is_boolean() && include->get<bool>();
  out.stepDurationMs =
      replayDurationFromValue(JsonPath(options, {"defaultStepDurationMs"}), kReplayDefaultStepDurationMs);
  return out;
}

base::Result<std::string> replaySignedText(const std::vector<const base::Json*>& entries) {
  base::JsonWriter w;
  w.beginArray();
  for (const base::Json* entry : entries) {
    // Keys in ascending order, as in every map.
    auto field = [&](std::string_view key, std::string_view from) {
      w.key(key);
      const base::Json* v = JsonPath(*entry, {from});
      if (v == nullptr) {
        // A missing field writes null. "durationMs" is the exception: when missing or null it
        // writes 0, so both cases sign the same. The "line" key reads "_line".
        if (key == "durationMs") w.integer(0);
        else w.null();
      } else if (v->is_null() && key == "durationMs") {
        w.integer(0);
      } else {
        w.value(*v);
      }
    };
    w.beginObject();
    field("action", "action");
    field("durationMs", "durationMs");
    field("line", "_line");
    field("replayHint", "replayHint");
    field("status", "status");
    field("timestamp", "timestamp");
    w.endObject();
  }
  w.endArray();
  return w.take();
}

base::Result<std::string> replayArtifactSignature(const std::vector<const base::Json*>& entries) {
  auto text = replaySignedText(entries);
  // Keeps the writer's error, prefixed with what was being encoded.
  if (!text) return std::unexpected(base::Error::Wrap("encode replay signature list: ", text.error()));
  return base::HexEncode(base::Sha256(*text));
}

}  // namespace corvane::bridge
