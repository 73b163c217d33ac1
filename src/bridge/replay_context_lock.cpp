/*
 * Extracts and summarises the context-lock assertions of journal entries. For one entry, the first
 * of five places that yields at least one usable assertion is taken, its texts trimmed and cut to
 * kContextLockMaxTextBytes. The outcome comes from the first of four places that reads as passed,
 * failed or unknown; otherwise it comes from the entry's status. The record also holds the entry's
 * line, action, timestamp and status. BuildContextLockMetadata counts the outcomes of a list of
 * records and keeps the list. Both handlers answer null when nothing is found. JsonPath, the
 * shared lookup used throughout, walks nested members.
 */
#include "bridge/replay_context_lock.hpp"

#include <cstdint>

#include "base/text.hpp"
#include "bridge/context_lock.hpp"
#include "bridge/replay_shared.hpp"

namespace corvane::bridge {
namespace {

// Missing or non-text values give empty text, which callers treat as blank.
std::string SanitizedText(const base::Json& object, std::string_view key) {
  const base::Json* v = JsonPath(object, {key});
  if (v == nullptr || !v->is_string()) return {};
  return SanitizeAssertionText(v->get_ref<const std::string&>());
}

bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (s == w) return true;
  }
  return false;
}

}  // namespace

// Follows each key through replayMember and stops at the first missing step; an empty path returns
// the root itself. The pointer refers into `root`.
const base::Json* JsonPath(const base::Json& root, std::initializer_list<std::string_view> path) {
  const base::Json* v = &root;
  for (std::string_view key : path) {
    if ((v = replayMember(*v, key)) == nullptr) return nullptr;
  }
  return v;
}

base::Json JsonMemberOrNull(const base::Json& object, std::string_view key) {
  const base::Json* v = JsonPath(object, {key});
  return v != nullptr ? *v : base::Json(nullptr);
}

std::string SanitizeAssertionText(std::string_view text) {
  // Trimming comes before cutting, so the byte limit counts content and not leading spaces.
  return std::string(base::CutBytes(base::TrimSpace(text), kContextLockMaxTextBytes));
}

// Only the three assertion keys are kept. Non-text and blank array elements are dropped, and the
// array key is left out when none remain. An object with nothing left gives none, so the caller
// moves on to its next source.
std::optional<base::Json> SanitizeContextLockAssertions(const base::Json* object) {
  if (object == nullptr || !object->is_object()) return std::nullopt;
  base::Json out = base::Json::object();
  if (const base::Json* pages = JsonPath(*object, {"assertPageContains"});
      pages != nullptr && pages->is_array()) {
    base::Json kept = base::Json::array();
    for (const auto& element : *pages) {
      if (!element.is_string()) continue;
      std::string text = SanitizeAssertionText(element.get_ref<const std::string&>());
      if (!text.empty()) kept.push_back(std::move(text));
    }
    if (!kept.empty()) out["assertPageContains"] = std::move(kept);
  }
  for (std::string_view key : {"assertUrlMatches", "assertWorkspace"}) {
    std::string text = SanitizedText(*object, key);
    if (!text.empty()) out[std::string(key)] = std::move(text);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string NormalizeContextLockOutcome(const base::Json* value) {
  if (value == nullptr) return {};
  // A boolean reads directly: true is "passed" and false is "failed".
  if (value->is_boolean()) return value->get<bool>() ? "passed" : "failed";
  if (!value->is_string()) return {};
  // Case and surrounding spaces are ignored, so " OK " gives "passed". An unrecognised word gives
  // empty text, which the caller treats as no outcome.
  const std::string word = base::ToLower(base::TrimSpace(value->get_ref<const std::string&>()));
  if (OneOf(word, {"ok", "passed", "success"})) return "passed";
  if (OneOf(word, {"fail", "failed", "error", "blocked"})) return "failed";
  if (word == "unknown") return "unknown";
  return {};
}

std::optional<base::Json> ExtractContextLockMetadata(const base::Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  std::optional<base::Json> assertions;
  // Sources are tried in this order. One that sanitises to nothing, such as {"assertWorkspace": "
  // "}, gives way to the next.
  for (const base::Json* source : {
           JsonPath(entry, {"contextLockAssertions"}),
           JsonPath(entry, {"contextLock"}),
           JsonPath(entry, {"contextLockResult", "assertions"}),
           JsonPath(entry, {"replayHint", "metadata", "contextLock", "assertions"}),
           JsonPath(entry, {"replayHint", "contextLockAssertions"}),
       }) {
    assertions = SanitizeContextLockAssertions(source);
    if (assertions) break;
  }
  // Without assertions there is no record, even when an outcome is present.
  if (!assertions) return std::nullopt;

  std::string outcome;
  for (const base::Json* source : {
           // Example: contextLockResult {"passed": false} without an "outcome" reads "failed" from
           // the second source.
           JsonPath(entry, {"contextLockResult", "outcome"}),
           JsonPath(entry, {"contextLockResult", "passed"}),
           JsonPath(entry, {"contextLockOutcome"}),
           JsonPath(entry, {"replayHint", "metadata", "contextLock", "outcome"}),
       }) {
    outcome = NormalizeContextLockOutcome(source);
    if (!outcome.empty()) break;
  }
  const base::Json* status = JsonPath(entry, {"status"});
  const bool statusIsText = status != nullptr && status->is_string();
  if (outcome.empty()) {
    const std::string_view s = statusIsText ? std::string_view(status->get_ref<const std::string&>()) : "";
    // The status fallback maps "ok" to passed and "error" to failed; any other or missing status
    // gives unknown. The outcome is therefore never empty.
    outcome = s == "ok" ? "passed" : s == "error" ? "failed" : "unknown";
  }

  const base::Json* action = JsonPath(entry, {"action"});
  // Only an empty action falls back to "unknown"; a whitespace-only action is kept as it is.
  const bool actionIsText =
      action != nullptr && action->is_string() && !action->get_ref<const std::string&>().empty();
  base::Json record = base::Json::object();
  record["line"] = JsonMemberOrNull(entry, "_line");
  record["action"] = actionIsText ? *action : base::Json("unknown");
  record["timestamp"] = JsonMemberOrNull(entry, "timestamp");
  record["status"] = statusIsText ? *status : base::Json(nullptr);
  record["outcome"] = std::move(outcome);
  record["assertions"] = std::move(*assertions);
  return record;
}

// An empty list gives none. A record whose outcome is missing or another word counts in "total"
// but in no other count, so "total" can exceed the sum of the three counts.
std::optional<base::Json> BuildContextLockMetadata(const std::vector<base::Json>& results) {
  if (results.empty()) return std::nullopt;
  std::int64_t passed = 0, failed = 0, unknown = 0;
  for (const auto& r : results) {
    const base::Json* outcome = JsonPath(r, {"outcome"});
    if (outcome == nullptr || !outcome->is_string()) continue;
    const auto& o = outcome->get_ref<const std::string&>();
    if (o == "passed") ++passed;
    else if (o == "failed") ++failed;
    else if (o == "unknown") ++unknown;
  }
  base::Json summary = base::Json::object();
  summary["total"] = static_cast<std::int64_t>(results.size());
  summary["passed"] = passed;
  summary["failed"] = failed;
  summary["unknown"] = unknown;
  summary["results"] = results;
  return summary;
}

base::Json handleReplayContextLock(const ReplayContextLockRequest& request) {
  // Null when the entry yields no record.
  return ExtractContextLockMetadata(request.entry.value).value_or(base::Json(nullptr));
}

ReplayContextLockMetadataAnswer handleReplayBuildContextLockMetadata(
    const ReplayBuildContextLockMetadataRequest& request) {
  // Null when the posted list is empty.
  return {BuildContextLockMetadata(request.results).value_or(base::Json(nullptr))};
}

}  // namespace corvane::bridge
