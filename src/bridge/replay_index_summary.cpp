/*
 * Summarises journal entries by trimmed action name: how many entries, failures and checkpoints
 * each action has, with totals and the first failure in list order. Both builders run through the
 * pointer overload. Checkpoint counts come from CountEntryCheckpoints, which can also be called on
 * its own.
 */
#include "bridge/replay_index_summary.hpp"

#include <set>
#include <string_view>

#include "base/text.hpp"
#include "bridge/replay_context_lock.hpp"

namespace corvane::bridge {
namespace {

// The text under key with white space trimmed; empty when it is no text.
std::string_view TrimmedMember(const base::Json& object, std::string_view key) {
  const base::Json* v = JsonPath(object, {key});
  if (v == nullptr || !v->is_string()) return {};
  return base::TrimSpace(v->get_ref<const std::string&>());
}

bool Failed(const base::Json& entry) {
  const base::Json* status = JsonPath(entry, {"status"});
  // A missing status, a non-text status, or any text other than exactly "ok" (untrimmed and
  // case-sensitive) counts as a failure.
  return status == nullptr || !status->is_string() || status->get_ref<const std::string&>() != "ok";
}

}  // namespace

std::string replayActionName(const base::Json& entry) {
  std::string_view name = TrimmedMember(entry, "action");
  return name.empty() ? std::string("unknown") : std::string(name);
}

std::int64_t CountEntryCheckpoints(const base::Json& entry) {
  // Ids are pooled across the screenshot id and both checkpoint lists, so an id that repeats
  // anywhere counts once.
  std::set<std::string, std::less<>> ids;
  std::int64_t anonymous = 0;
  if (auto id = TrimmedMember(entry, "screenshotId"); !id.empty()) ids.emplace(id);
  for (const base::Json* list :
       {JsonPath(entry, {"visualCheckpoints"}), JsonPath(entry, {"newState", "visualCheckpoints"})}) {
    if (list == nullptr || !list->is_array()) continue;
    for (const auto& checkpoint : *list) {
      std::string_view id = TrimmedMember(checkpoint, "id");
      if (id.empty()) id = TrimmedMember(checkpoint, "stepId");
      // Checkpoints with neither id nor stepId each count separately, and so do non-object
      // elements. For example, screenshotId "s1" with [{"id":"s1"},{"stepId":"a"},{}] gives 2 ids
      // plus 1 anonymous, which is 3.
      if (id.empty()) ++anonymous;
      else ids.emplace(id);
    }
  }
  if (ids.empty() && anonymous == 0) {
    const base::Json* action = JsonPath(entry, {"action"});
    // Only when nothing was found does a screenshot action, compared untrimmed, count as one.
    return action != nullptr && action->is_string() && *action == "corvane_screenshot" ? 1 : 0;
  }
  return static_cast<std::int64_t>(ids.size()) + anonymous;
}

ReplayIndexSummary BuildReplayIndexSummary(const std::vector<base::Json>& entries) {
  std::vector<const base::Json*> view;
  view.reserve(entries.size());
  for (const auto& e : entries) view.push_back(&e);
  return BuildReplayIndexSummary(view);
}

ReplayIndexSummary BuildReplayIndexSummary(const std::vector<const base::Json*>& entries) {
  ReplayIndexSummary summary;
  for (const base::Json* entryPtr : entries) {
    const base::Json& entry = *entryPtr;
    const std::string action = replayActionName(entry);
    ++summary.byAction[action];
    if (Failed(entry)) {
      ++summary.failuresByAction[action];
      ++summary.totals.failures;
      // Only the first failing entry in list order is recorded; its error is kept untrimmed when
      // it has non-blank content.
      if (!summary.firstFailure) {
        std::optional<std::string> error;
        if (const base::Json* e = JsonPath(entry, {"error"});
            e != nullptr && e->is_string() && !base::TrimSpace(e->get_ref<const std::string&>()).empty()) {
          error = e->get<std::string>();
        }
        summary.firstFailure = ReplayIndexFailure{action, std::move(error), JsonMemberOrNull(entry, "_line"),
                                                  JsonMemberOrNull(entry, "timestamp")};
      }
    }
    if (std::int64_t checkpoints = CountEntryCheckpoints(entry); checkpoints > 0) {
      summary.checkpointsByAction[action] += checkpoints;
      summary.totals.checkpoints += checkpoints;
    }
  }
  summary.totals.entries = static_cast<std::int64_t>(entries.size());
  summary.totals.actions = static_cast<std::int64_t>(summary.byAction.size());
  return summary;
}

ReplayIndexSummary handleReplayIndexSummary(const ReplayIndexSummaryRequest& request) {
  std::vector<base::Json> entries;
  entries.reserve(request.entries.size());
  // A null entry becomes an empty object, which reads as action "unknown" with no status, so it
  // counts as a failure.
  for (const auto& e : request.entries) entries.push_back(e.value.is_null() ? base::Json::object() : e.value);
  return BuildReplayIndexSummary(entries);
}

}  // namespace corvane::bridge
