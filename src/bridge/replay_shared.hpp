#pragma once
// Replay helpers shared by the hint builder and the replay artifact: capped selectors and URL paths,
// the number, duration and timestamp rules, and the one canonical shape of a replay event. All pure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace corvane::bridge {

// The value under a key of an object, and that value when it is a text; null when absent.
const base::Json* replayMember(const base::Json& object, std::string_view key);
const std::string* replayText(const base::Json& object, std::string_view key);

// The number rule: an integer, a finite float, or a raw number text that reads as a finite double.
std::optional<double> FiniteFloat(const base::Json& value);
// The number rule under a key of an object (no number when v is not an object or lacks the key).
std::optional<double> extractFiniteFloat(const base::Json& object, std::string_view key);

// Trimmed, cut to 256 bytes.
std::string ToSafeSelector(std::string_view value);
// scheme://host[:port]/decoded-path, or empty when the text is no URL with a scheme and a host.
std::string ToSafeUrlPath(std::string_view value);
// Trimmed, cut to 64 bytes.
std::string ToSafeVerificationStatus(std::string_view value);
// The duration rule: no number, or one not above 0, gives the fallback; else the nearest integer
// (halves away from zero), at least 1.
std::int64_t ToDurationMs(bool found, std::int64_t fallback, double number);
// Milliseconds since the epoch of an RFC 3339 date-time; nothing when it does not parse.
std::optional<std::int64_t> ToTimestampMs(std::string_view text);

// The entry's post-action verification status, "captured" for an after_ checkpoint, else empty.
std::string InferVerificationStatus(const base::Json& entry);
// The screenshot id, then the checkpoints' ids (or step ids), without repeats.
std::vector<std::string> ExtractCheckpointIds(const base::Json& entry);
// The event's input type, else the entry's replay hint's, else empty.
std::string InferInputType(const base::Json& event, const base::Json& entry);

// The canonical replay event: only the known keys survive, each capped; never any typed text.
base::Json NormalizeReplayEvent(const base::Json& event, std::int64_t fallbackDurationMs);

// ---- "/api/replay/" endpoints over these routines ----

struct ReplayNormalizeEventRequest {
  base::JsonObject event;
  std::optional<std::int64_t> fallbackDurationMs;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("event", &ReplayNormalizeEventRequest::event),
                      base::Field("fallbackDurationMs", &ReplayNormalizeEventRequest::fallbackDurationMs)};
  }
};

struct ReplayValueRequest {
  std::string value;
  static constexpr auto jsonFields() { return std::tuple{base::Field("value", &ReplayValueRequest::value)}; }
};
struct ReplayValueAnswer {
  std::string result;
  static constexpr auto jsonFields() { return std::tuple{base::Field("result", &ReplayValueAnswer::result)}; }
};

struct ReplayEntryRequest {
  base::JsonObject entry;
  static constexpr auto jsonFields() { return std::tuple{base::Field("entry", &ReplayEntryRequest::entry)}; }
};
struct ReplayVerificationAnswer {
  std::string status;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("status", &ReplayVerificationAnswer::status)};
  }
};
struct ReplayCheckpointIdsAnswer {
  std::vector<std::string> ids;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("ids", &ReplayCheckpointIdsAnswer::ids)};
  }
};

struct ReplayInferInputTypeRequest {
  base::JsonObject event;
  base::JsonObject entry;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("event", &ReplayInferInputTypeRequest::event),
                      base::Field("entry", &ReplayInferInputTypeRequest::entry)};
  }
};
struct ReplayInputTypeAnswer {
  std::string inputType;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("inputType", &ReplayInputTypeAnswer::inputType)};
  }
};

base::Json handleReplayNormalizeEvent(const ReplayNormalizeEventRequest& req);
ReplayValueAnswer handleReplaySafeSelector(const ReplayValueRequest& req);
ReplayValueAnswer handleReplaySafeUrlPath(const ReplayValueRequest& req);
ReplayVerificationAnswer handleReplayInferVerification(const ReplayEntryRequest& req);
ReplayCheckpointIdsAnswer handleReplayCheckpointIds(const ReplayEntryRequest& req);
ReplayInputTypeAnswer handleReplayInferInputType(const ReplayInferInputTypeRequest& req);

}  // namespace corvane::bridge
