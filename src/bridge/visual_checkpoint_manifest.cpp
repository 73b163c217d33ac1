/*
 * Builds one manifest entry stamped with the current time, and condenses a posted list of entries
 * into a count, the stage names and two stage flags. Keeps no state.
 */
#include "bridge/visual_checkpoint_manifest.hpp"

#include "base/time.hpp"
#include "bridge/visual_checkpoint.hpp"

namespace corvane::bridge {

// The stage is passed through unchecked, even when it is empty or not one of the known stages.
base::Json BuildCheckpointManifestEntry(std::string_view stage, std::string_view toolName) {
  return base::Json::object({{"stage", std::string(stage)},
                             {"toolName", toolName.empty() ? std::string("unknown") : std::string(toolName)},
                             {"capturedAt", base::FormatRFC3339(base::Now())}});
}

// checkpointCount is the size of the whole list, skipped entries included. For example,
// [{"stage":"before_edit"},{"x":1}] gives a count of 2, stages ["before_edit"], hasBaseline false
// and hasPreSubmit false.
std::optional<base::Json> SummarizePostActionVerification(const std::vector<base::JsonObject>& checkpoints) {
  if (checkpoints.empty()) return std::nullopt;
  base::Json stages = base::Json::array();
  bool hasBaseline = false, hasPreSubmit = false;
  for (const auto& entry : checkpoints) {
    if (!entry.value.is_object()) continue;
    auto it = entry.value.find("stage");
    // An entry that is not an object, or has no non-empty text stage, adds nothing to stages or to
    // either flag.
    if (it == entry.value.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
    const auto& stage = it->get_ref<const std::string&>();
    hasBaseline = hasBaseline || stage == kStageBaselineBeforeFirstMutation;
    hasPreSubmit = hasPreSubmit || stage == kStagePreSubmitDeployCheck;
    stages.push_back(stage);
  }
  return base::Json::object({{"checkpointCount", static_cast<std::int64_t>(checkpoints.size())},
                             {"stages", std::move(stages)},
                             {"hasBaseline", hasBaseline},
                             {"hasPreSubmit", hasPreSubmit}});
}

}  // namespace corvane::bridge
