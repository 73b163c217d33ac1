/*
 * Request and answer structs for the visual endpoints. Each struct's jsonFields() tuple names the
 * JSON key for every member, with keys spelled in camelCase as in the member names. Both key
 * endpoints share VisualKeyAnswer, and the stage and edit-tool checks answer with one boolean
 * each. The manifest entry and verification summary handlers return base::Json directly, because
 * their shape varies with the input.
 */
#pragma once
// The six "/api/visual/" endpoints: the checkpoint vocabulary for the extension. Stateless.
#include <string>
#include <vector>

#include "base/json.hpp"

namespace corvane::bridge {

struct VisualNormalizePageKeyRequest {
  std::string url;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("url", &VisualNormalizePageKeyRequest::url)};
  }
};
struct VisualSessionKeyRequest {
  std::string source;
  std::string sessionId;
  static constexpr auto jsonFields() {
    // The JSON key is "sessionId", passed as the second part of the session key.
    return std::tuple{base::Field("source", &VisualSessionKeyRequest::source),
                      base::Field("sessionId", &VisualSessionKeyRequest::sessionId)};
  }
};
struct VisualKeyAnswer {
  // Either a page key or a session key, depending on the handler that filled it; a page key may be
  // empty.
  std::string key;
  static constexpr auto jsonFields() { return std::tuple{base::Field("key", &VisualKeyAnswer::key)}; }
};

struct CheckpointStageRequest {
  std::string stage;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("stage", &CheckpointStageRequest::stage)};
  }
};
struct CheckpointStageAnswer {
  bool valid = false;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("valid", &CheckpointStageAnswer::valid)};
  }
};

struct CheckpointManifestEntryRequest {
  std::string stage;
  std::string toolName;
  // May hold any JSON value; only an object's keys are merged into the entry.
  base::JsonObject metadata;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("stage", &CheckpointManifestEntryRequest::stage),
                      base::Field("toolName", &CheckpointManifestEntryRequest::toolName),
                      base::Field("metadata", &CheckpointManifestEntryRequest::metadata)};
  }
};

struct EditMutationToolRequest {
  std::string toolName;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("toolName", &EditMutationToolRequest::toolName)};
  }
};
struct EditMutationToolAnswer {
  bool isEditMutation = false;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("isEditMutation", &EditMutationToolAnswer::isEditMutation)};
  }
};

struct SummarizeVerificationRequest {
  // Each element wraps an arbitrary JSON value, so malformed entries reach the summary and are
  // counted there.
  std::vector<base::JsonObject> checkpoints;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("checkpoints", &SummarizeVerificationRequest::checkpoints)};
  }
};

VisualKeyAnswer handleVisualNormalizePageKey(const VisualNormalizePageKeyRequest& req);
VisualKeyAnswer handleVisualSessionKey(const VisualSessionKeyRequest& req);
CheckpointStageAnswer handleIsValidCheckpointStage(const CheckpointStageRequest& req);
base::Json handleBuildCheckpointManifestEntry(const CheckpointManifestEntryRequest& req);
EditMutationToolAnswer handleIsEditMutationTool(const EditMutationToolRequest& req);
base::Json handleSummarizeVerification(const SummarizeVerificationRequest& req);  // null for no entries

}  // namespace corvane::bridge
