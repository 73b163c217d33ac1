#pragma once
// The replay side of context locks: one journal entry's lock assertions and check outcome, gathered
// from the several keys the extension uses, and the summary of such records that artifacts embed.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.hpp"

namespace corvane::bridge {

// The value at a path of object keys (a.b.c); nothing when a key is missing or a step is no object.
const base::Json* JsonPath(const base::Json& root, std::initializer_list<std::string_view> path);
// A copy of the object's value under key, null when it has none.
base::Json JsonMemberOrNull(const base::Json& object, std::string_view key);

// Trimmed, cut to 256 bytes.
std::string SanitizeAssertionText(std::string_view text);
// The non-empty sanitised "assertPageContains", "assertUrlMatches" and "assertWorkspace" of an
// object; nothing when the value is no object or nothing is left.
std::optional<base::Json> SanitizeContextLockAssertions(const base::Json* object);
// "passed", "failed", "unknown", or empty for no outcome (value may be null: nothing there).
std::string NormalizeContextLockOutcome(const base::Json* value);
// {"action","assertions","line","outcome","status","timestamp"}, or nothing when the entry carries
// no assertions.
std::optional<base::Json> ExtractContextLockMetadata(const base::Json& entry);
// {"failed","passed","results","total","unknown"}, or nothing for an empty list.
std::optional<base::Json> BuildContextLockMetadata(const std::vector<base::Json>& results);

// ---- "/api/replay/" endpoints ----

struct ReplayContextLockRequest {
  base::JsonObject entry;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("entry", &ReplayContextLockRequest::entry)};
  }
};
struct ReplayBuildContextLockMetadataRequest {
  std::vector<base::Json> results;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("results", &ReplayBuildContextLockMetadataRequest::results)};
  }
};
struct ReplayContextLockMetadataAnswer {
  base::Json metadata;  // null for no results
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("metadata", &ReplayContextLockMetadataAnswer::metadata)};
  }
};

// The entry's record, or null.
base::Json handleReplayContextLock(const ReplayContextLockRequest& request);
ReplayContextLockMetadataAnswer handleReplayBuildContextLockMetadata(
    const ReplayBuildContextLockMetadataRequest& request);

}  // namespace corvane::bridge
