/*
 * Implements the per-session page tracker and the checkpoint lists built around one tool call.
 * BaselineTracker maps a session key to the set of page keys that already got a baseline
 * checkpoint. Readers take a shared lock on that map, and writers take an exclusive one.
 * RunVisualCheckpointsBeforeMutation reads and fills the tracker, while the after-call and summary
 * functions keep no state. Every checkpoint built here has Captured false.
 */
#include "bridge/visual_checkpoint.hpp"

#include <algorithm>
#include <mutex>

#include "base/text.hpp"
#include "base/url.hpp"
#include "bridge/guards_constants.hpp"

namespace corvane::bridge {

// Uses find rather than operator[], so a lookup under the shared lock never inserts. A session
// never seen counts as having no baseline.
bool BaselineTracker::HasBaseline(const std::string& sessionKey, const std::string& pageKey) const {
  std::shared_lock lock(mu_);
  auto it = pages_.find(sessionKey);
  return it != pages_.end() && it->second.contains(pageKey);
}

void BaselineTracker::RecordBaseline(const std::string& sessionKey, const std::string& pageKey) {
  std::unique_lock lock(mu_);
  // operator[] creates the session's set on its first page; recording a page twice leaves one
  // entry.
  pages_[sessionKey].insert(pageKey);
}

void BaselineTracker::Reset() {
  std::unique_lock lock(mu_);
  pages_.clear();
}

void BaselineTracker::Release(const std::string& sessionKey) {
  std::unique_lock lock(mu_);
  // Erasing a session key that was never recorded does nothing.
  pages_.erase(sessionKey);
}

std::unique_ptr<BaselineTracker> NewBaselineTracker() { return std::make_unique<BaselineTracker>(); }

// Empty parts are replaced one by one: ("", "abc") gives "unknown:abc", and ("ext", "") gives
// "ext:unknown".
std::string GetVisualSessionKey(std::string_view source, std::string_view sessionID) {
  std::string key(source.empty() ? std::string_view("unknown") : source);
  key += ':';
  key += sessionID.empty() ? std::string_view("unknown") : sessionID;
  return key;
}

std::string NormalizePageKey(std::string_view url) {
  auto parsed = base::ParseURL(url);
  // A URL that fails to parse, or has no host, gives the empty key, which the before-call checks
  // take as no page.
  if (!parsed || parsed->host.empty()) return "";
  return parsed->scheme + "://" + parsed->host + parsed->path;
}

// Exact, case-sensitive match against the four stage names.
bool IsValidCheckpointStage(std::string_view stage) {
  return std::find(kCheckpointStages.begin(), kCheckpointStages.end(), stage) != kCheckpointStages.end();
}

std::vector<VisualCheckpoint> RunVisualCheckpointsBeforeMutation(std::string_view toolName,
                                                                 const std::string& sessionKey,
                                                                 std::string_view urlArg,
                                                                 std::string_view selectorArg,
                                                                 BaselineTracker& tracker) {
  // One timestamp is shared by every checkpoint of this call.
  const auto now = base::Now();
  const std::string tool(toolName);
  std::vector<VisualCheckpoint> out;
  auto add = [&](std::string_view phase) { out.push_back({std::string(phase), tool, now, false}); };

  // A baseline is considered only for mutation-capable tools whose url argument gives a page key,
  // so a call without a usable url never records anything.
  if (IsMutationCapableTool(tool)) {
    auto pageKey = NormalizePageKey(urlArg);
    // Test and record are two steps: concurrent first calls on one page may both get a baseline.
    if (!pageKey.empty() && !tracker.HasBaseline(sessionKey, pageKey)) {
      add(kStageBaselineBeforeFirstMutation);
      tracker.RecordBaseline(sessionKey, pageKey);
    }
  }
  // The checks are independent, so one call can yield up to three checkpoints, always in
  // kCheckpointStages order.
  if (IsEditMutationTool(tool)) add(kStageBeforeEdit);
  if (IsSubmitDeployAction(tool, selectorArg)) add(kStagePreSubmitDeployCheck);
  return out;
}

std::vector<VisualCheckpoint> RunVisualCheckpointsAfterMutation(std::string_view toolName) {
  // Only corvane_type_text gets an after-call checkpoint; every other tool gets an empty list.
  if (toolName != "corvane_type_text") return {};
  return {{std::string(kStageAfterCriticalFieldGroup), std::string(toolName), base::Now(), false}};
}

// The Captured flag is not consulted. A list holding after_critical_field_group gives
// {"status":"captured"}, while a list holding only before-call stages gives nullopt.
std::optional<base::Json> SummarizeCheckpoints(const std::vector<VisualCheckpoint>& checkpoints) {
  for (const auto& c : checkpoints)
    if (base::HasPrefix(c.Phase, "after_")) return base::Json::object({{"status", "captured"}});
  return std::nullopt;
}

// Text values are written bare, without quotes, and any other value goes through base::Write
// without HTML escaping; a failed write leaves that value empty. For example {"count":3} gives
// "map[count:3]".
std::string checkpointSummaryText(const base::Json& summary) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : summary.items()) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    if (value.is_string()) {
      out += value.get<std::string>();
    } else {
      auto text = base::Write(value, {.escapeHTML = false});
      out += text ? *text : std::string();
    }
  }
  out += ']';
  return out;
}

}  // namespace corvane::bridge
