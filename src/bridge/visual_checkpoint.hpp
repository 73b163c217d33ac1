#pragma once
// Visual checkpoints: the named moments around a page-changing tool call, and the tracker of pages
// that already had their first-change checkpoint in a session. The core captures nothing itself.
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"

namespace corvane::bridge {

inline constexpr std::string_view kStageBaselineBeforeFirstMutation = "baseline_before_first_mutation";
inline constexpr std::string_view kStageBeforeEdit = "before_edit";
inline constexpr std::string_view kStagePreSubmitDeployCheck = "pre_submit_deploy_check";
inline constexpr std::string_view kStageAfterCriticalFieldGroup = "after_critical_field_group";

// The stages in their fixed order; also the table that stage names are validated against.
inline constexpr std::array<std::string_view, 4> kCheckpointStages = {
    kStageBaselineBeforeFirstMutation, kStageBeforeEdit, kStagePreSubmitDeployCheck,
    kStageAfterCriticalFieldGroup};

struct VisualCheckpoint {
  std::string Phase;  // a stage name
  std::string ToolName;
  base::SystemTime Timestamp;
  bool Captured = false;  // always false where the core makes one
};

class BaselineTracker {
 public:
  bool HasBaseline(const std::string& sessionKey, const std::string& pageKey) const;
  void RecordBaseline(const std::string& sessionKey, const std::string& pageKey);
  void Reset();
  // Forgets the pages of one session key (its session is over).
  void Release(const std::string& sessionKey);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> pages_;
};

std::unique_ptr<BaselineTracker> NewBaselineTracker();

// source ":" session id, each "unknown" when empty (nothing trimmed).
std::string GetVisualSessionKey(std::string_view source, std::string_view sessionID);
// scheme "://" host path of a URL with a host; the empty text otherwise.
std::string NormalizePageKey(std::string_view url);
bool IsValidCheckpointStage(std::string_view stage);

// Before the request goes to the extension. urlArg and selectorArg are the agent's own "url" and
// "selector" arguments (empty when absent or not texts). May record the page in the tracker.
std::vector<VisualCheckpoint> RunVisualCheckpointsBeforeMutation(std::string_view toolName,
                                                                 const std::string& sessionKey,
                                                                 std::string_view urlArg,
                                                                 std::string_view selectorArg,
                                                                 BaselineTracker& tracker);
// After a reply that decoded.
std::vector<VisualCheckpoint> RunVisualCheckpointsAfterMutation(std::string_view toolName);

// {"status": "captured"} when some checkpoint's phase begins with "after_", else none.
std::optional<base::Json> SummarizeCheckpoints(const std::vector<VisualCheckpoint>& checkpoints);
// The plain text form (%v) of a summary object for the checkpoints log line: map[status:captured].
std::string checkpointSummaryText(const base::Json& summary);

}  // namespace corvane::bridge
