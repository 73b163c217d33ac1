#pragma once
// The index summary of a list of journal entries: entries, failures and checkpoints per action. Every
// replay artifact carries one, and it is also served on its own.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.hpp"

namespace corvane::bridge {

// Name to count; std::map keeps the names in ascending byte order, as the JSON form needs.
using sortedCountMapJSON = std::map<std::string, std::int64_t>;

struct ReplayIndexFailure {
  std::string action;
  std::optional<std::string> error;  // null unless a text with non-blank content
  base::Json line;                   // the entry's "_line", or null
  base::Json timestamp;              // or null
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("action", &ReplayIndexFailure::action),
                      base::Field("error", &ReplayIndexFailure::error),
                      base::Field("line", &ReplayIndexFailure::line),
                      base::Field("timestamp", &ReplayIndexFailure::timestamp)};
  }
};

struct ReplayIndexTotals {
  std::int64_t actions = 0;
  std::int64_t checkpoints = 0;
  std::int64_t entries = 0;
  std::int64_t failures = 0;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("actions", &ReplayIndexTotals::actions),
                      base::Field("checkpoints", &ReplayIndexTotals::checkpoints),
                      base::Field("entries", &ReplayIndexTotals::entries),
                      base::Field("failures", &ReplayIndexTotals::failures)};
  }
};

struct ReplayIndexSummary {
  sortedCountMapJSON byAction;
  sortedCountMapJSON checkpointsByAction;  // only names with a positive sum
  sortedCountMapJSON failuresByAction;     // only names with failures
  std::optional<ReplayIndexFailure> firstFailure;
  std::int64_t schemaVersion = 1;
  ReplayIndexTotals totals;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("byAction", &ReplayIndexSummary::byAction),
                      base::Field("checkpointsByAction", &ReplayIndexSummary::checkpointsByAction),
                      base::Field("failuresByAction", &ReplayIndexSummary::failuresByAction),
                      base::Field("firstFailure", &ReplayIndexSummary::firstFailure),
                      base::Field("schemaVersion", &ReplayIndexSummary::schemaVersion),
                      base::Field("totals", &ReplayIndexSummary::totals)};
  }
};

// The entry's "action" trimmed when it has non-blank content, else "unknown".
std::string replayActionName(const base::Json& entry);
// Distinct screenshot and visual-checkpoint ids plus anonymous checkpoints; a bare screenshot
// entry counts one.
std::int64_t CountEntryCheckpoints(const base::Json& entry);
// Entries are objects (anything else reads as an entry with no keys).
ReplayIndexSummary BuildReplayIndexSummary(const std::vector<base::Json>& entries);
ReplayIndexSummary BuildReplayIndexSummary(const std::vector<const base::Json*>& entries);

// ---- "/api/replay/index-summary" ----

struct ReplayIndexSummaryRequest {
  std::vector<base::JsonObject> entries;  // a null element counts as an empty entry
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("entries", &ReplayIndexSummaryRequest::entries)};
  }
};

ReplayIndexSummary handleReplayIndexSummary(const ReplayIndexSummaryRequest& request);

}  // namespace corvane::bridge
