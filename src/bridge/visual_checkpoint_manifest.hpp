#pragma once
// Checkpoint manifest entries and the summary of a posted checkpoint list, for the extension.
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace corvane::bridge {

// {"capturedAt": now (RFC 3339, whole seconds, Z), "stage": stage as given, "toolName": or "unknown"}
base::Json BuildCheckpointManifestEntry(std::string_view stage, std::string_view toolName);

// {"checkpointCount","hasBaseline","hasPreSubmit","stages"}; none for an empty list. Null entries
// count but name no stage.
std::optional<base::Json> SummarizePostActionVerification(const std::vector<base::JsonObject>& checkpoints);

}  // namespace corvane::bridge
