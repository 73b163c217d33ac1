/*
 * Each handler passes the decoded request fields to one function from the checkpoint, manifest or
 * guard code. The answer structs wrap that single result; the manifest entry and the summary are
 * returned as raw JSON.
 */
#include "bridge/visual_checkpoints.hpp"

#include "bridge/guards_constants.hpp"
#include "bridge/visual_checkpoint.hpp"
#include "bridge/visual_checkpoint_manifest.hpp"

namespace corvane::bridge {

VisualKeyAnswer handleVisualNormalizePageKey(const VisualNormalizePageKeyRequest& req) {
  return {NormalizePageKey(req.url)};
}

VisualKeyAnswer handleVisualSessionKey(const VisualSessionKeyRequest& req) {
  return {GetVisualSessionKey(req.source, req.sessionId)};
}

CheckpointStageAnswer handleIsValidCheckpointStage(const CheckpointStageRequest& req) {
  return {IsValidCheckpointStage(req.stage)};
}

base::Json handleBuildCheckpointManifestEntry(const CheckpointManifestEntryRequest& req) {
  auto entry = BuildCheckpointManifestEntry(req.stage, req.toolName);
  // Metadata adds keys; it never overrides the entry's own three.
  if (req.metadata.value.is_object())
    for (const auto& [key, value] : req.metadata.value.items())
      if (!entry.contains(key)) entry[key] = value;
  return entry;
}

EditMutationToolAnswer handleIsEditMutationTool(const EditMutationToolRequest& req) {
  return {IsEditMutationTool(req.toolName)};
}

base::Json handleSummarizeVerification(const SummarizeVerificationRequest& req) {
  auto summary = SummarizePostActionVerification(req.checkpoints);
  // An empty checkpoints list gives JSON null rather than an object.
  return summary ? std::move(*summary) : base::Json(nullptr);
}

}  // namespace corvane::bridge
