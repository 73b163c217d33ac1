#pragma once
// Everything of a replay artifact around its events: the options, the number, duration and timestamp
// readings of journal values, the records describing how the artifact was made, and its digest.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvane::bridge {

inline constexpr std::int64_t kReplayDefaultStepDurationMs = 300;

// The number rule on a bare value.
std::optional<double> replayFloatValue(const base::Json& value);
// The duration rule on a value (null pointer: no value).
std::int64_t replayDurationFromValue(const base::Json* value, std::int64_t fallback);
// Milliseconds of the entry's "timestamp" when it is a non-empty text that parses.
std::optional<std::int64_t> replayTimestampValue(const base::Json& entry);

struct ReplayArtifactOptions {
  std::string sessionId;  // trimmed; empty keeps every session
  bool includeErrors = false;
  std::int64_t stepDurationMs = kReplayDefaultStepDurationMs;
};
// From the posted options object (null or anything else counts as empty).
ReplayArtifactOptions readReplayArtifactOptions(const base::Json& options);

struct ReplayArtifactDefaults {
  std::int64_t stepDurationMs = kReplayDefaultStepDurationMs;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("stepDurationMs", &ReplayArtifactDefaults::stepDurationMs)};
  }
};

struct ReplayGeneratedFrom {
  bool includeErrors = false;
  std::int64_t includedEntries = 0;
  std::optional<std::string> sessionId;  // null when no filter
  std::int64_t totalEntries = 0;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("includeErrors", &ReplayGeneratedFrom::includeErrors),
                      base::Field("includedEntries", &ReplayGeneratedFrom::includedEntries),
                      base::Field("sessionId", &ReplayGeneratedFrom::sessionId),
                      base::Field("totalEntries", &ReplayGeneratedFrom::totalEntries)};
  }
};

struct ReplayArtifactMetadata {
  base::Json contextLock;  // the context-lock summary, or null
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("contextLock", &ReplayArtifactMetadata::contextLock)};
  }
};

// The signature list in the canonical JSON text form: one {"action","durationMs","line","replayHint",
// "status","timestamp"} per kept entry, written straight from the entries (no copies).
base::Result<std::string> replaySignedText(const std::vector<const base::Json*>& entries);
// Lower-case hex SHA-256 of that text.
base::Result<std::string> replayArtifactSignature(const std::vector<const base::Json*>& entries);

}  // namespace corvane::bridge
