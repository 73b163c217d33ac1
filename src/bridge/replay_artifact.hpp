#pragma once
// The replay artifact: a deterministic timeline of replay events built from posted journal entries,
// with their index summary, their context-lock summary, the defaults used and a SHA-256 digest over
// the entries' identifying fields. The same entries and options always give the same bytes.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "bridge/http.hpp"
#include "bridge/replay_artifact_metadata.hpp"
#include "bridge/replay_index_summary.hpp"

namespace corvane::bridge {

inline constexpr std::int64_t kReplayArtifactSchemaVersion = 1;

// Fields in ascending key order, so the record writes as the artifact's map form. Each event is an
// object: the normalised replay event plus "eventKind", "id" ("evt-0001"), "inputType",
// "offsetMs", "postActionVerificationStatus", "selector", "sequence", "source" ({"action", "line",
// "timestamp"}) and "visualCheckpointIds".
struct ReplayArtifact {
  ReplayArtifactDefaults defaults;
  bool deterministic = true;
  std::vector<base::Json> events;
  ReplayGeneratedFrom generatedFrom;
  ReplayIndexSummary indexSummary;
  ReplayArtifactMetadata metadata;
  std::int64_t schemaVersion = kReplayArtifactSchemaVersion;
  std::string signature;  // 64 lower-case hex digits
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("defaults", &ReplayArtifact::defaults),
                      base::Field("deterministic", &ReplayArtifact::deterministic),
                      base::Field("events", &ReplayArtifact::events),
                      base::Field("generatedFrom", &ReplayArtifact::generatedFrom),
                      base::Field("indexSummary", &ReplayArtifact::indexSummary),
                      base::Field("metadata", &ReplayArtifact::metadata),
                      base::Field("schemaVersion", &ReplayArtifact::schemaVersion),
                      base::Field("signature", &ReplayArtifact::signature)};
  }
};

// The entry's hint events, else those of a hint rebuilt from its action and "tabUrl", else none.
std::vector<base::Json> resolveReplaySourceEvents(const base::Json& entry);
// entries: any JSON values (only objects are kept); options: an object, or null for none.
base::Result<ReplayArtifact> GenerateReplayArtifact(const std::vector<base::Json>& entries,
                                                    const base::Json& options);

// ---- "/api/replay/generate-artifact" ----

struct ReplayGenerateArtifactRequest {
  std::vector<base::Json> entries;
  base::JsonObject options;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("entries", &ReplayGenerateArtifactRequest::entries),
                      base::Field("options", &ReplayGenerateArtifactRequest::options)};
  }
};

// 200 with the artifact, or 422 {"error": ...} when it cannot be generated.
Response handleReplayGenerateArtifact(const ReplayGenerateArtifactRequest& request);

}  // namespace corvane::bridge
