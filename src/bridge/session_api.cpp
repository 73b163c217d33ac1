/*
 * Implements the stateless "/api/session/" handlers. Each handler takes a request that is already
 * decoded, passes its fields to a session:: computation or applies a small rule of its own, and
 * returns an answer record or JSON value. handleSlotKey is the only handler that builds its own
 * Response with a status code; the others return plain values. Nothing here keeps state between
 * calls.
 */
#include "bridge/session_api.hpp"

#include "session/status.hpp"

namespace corvane::embedded {
extern const std::string_view indicator_css;
}  // namespace corvane::embedded

namespace corvane::bridge {

// Copies the embedded indicator stylesheet whole into an owned string for the answer.
IndicatorCSSAnswer handleIndicatorCSS() { return {std::string(embedded::indicator_css)}; }

// The code comes from classifying the error text. The unrecoverable flag comes from a separate
// check of the same text for an unrecoverable shared-secret error.
ClassifyNativeFailureAnswer handleClassifyNativeFailure(const ClassifyNativeFailureRequest& req) {
  return {session::ClassifyNativeMessagingFailure(req.errorMessage),
          session::IsUnrecoverableSharedSecretError(req.errorMessage)};
}

Response handleSlotKey(const SlotKeyRequest& req) {
  // An owner key wins over a session id: ownerKey "k" with sessionId "s" gives "owner:k", and only
  // "s" gives "session:s". When both are empty the key is the empty string, still with status 200.
  if (req.action == "resolve") {
    std::string key;
    if (!req.ownerKey.empty()) key = "owner:" + req.ownerKey;
    else if (!req.sessionId.empty()) key = "session:" + req.sessionId;
    return WriteJSON(200, base::Json{{"key", key}});
  }
  // Only one leading "session:" is removed, so "session:abc" gives "abc", while "owner:k" comes
  // back unchanged.
  if (req.action == "denormalize") {
    std::string_view key = req.key;
    if (key.starts_with("session:")) key.remove_prefix(std::string_view("session:").size());
    return WriteJSON(200, base::Json{{"value", key}});
  }
  // The slot name is normalized first and then prefixed, so the label is "CV - " followed by the
  // normalized slotName.
  if (req.action == "controlBaseLabel") {
    return WriteJSON(200, base::Json{{"label", "CV - " + session::NormalizeControlGroupLabel(req.slotName)}});
  }
  if (req.action == "normalizeGroupLabel") {
    return WriteJSON(200, base::Json{{"label", session::NormalizeControlGroupLabel(req.value)}});
  }
  // Any other action, including an empty one, is answered with 400 and the action echoed in the
  // error text.
  return WriteJSON(400, base::Json{{"error", "unknown action: " + req.action}});
}

base::Json handleMergeSettings(const base::JsonObject& req) { return session::MergeSettings(req.value); }

base::Json handleTransportValidation(const base::JsonObject& req) {
  return session::SanitizeCloudTransportEndpoints(req.value);
}

RuntimeArtifactAnswer handleRuntimeArtifact(const RuntimeArtifactRequest& req) {
  auto target = session::ResolveRuntimeArtifactTarget(req.platform, req.architecture);
  RuntimeArtifactAnswer out;
  // When the target cannot be resolved, the answer holds only the error text. Target stays unset
  // and url stays empty, so the omit-empty fields drop both.
  if (!target) {
    out.error = target.error().message();
    return out;
  }
  // The url is built before target is moved out below. For example, base "B" with OS "linux" and
  // Arch "arm64" gives "B#runtime-helper-linux-arm64".
  out.url = req.baseUrl + "#runtime-helper-" + target->OS + "-" + target->Arch;
  out.target = std::move(*target);
  return out;
}

HumanizeTokenAnswer handleHumanizeToken(const HumanizeTokenRequest& req) {
  return {session::HumanizeToken(req.value, req.fallback)};
}

session::OnboardingStepsOutput handleOnboardingSteps(const session::OnboardingStepsInput& req) {
  return session::BuildOnboardingSteps(req);
}

session::ControlSummary handleOnboardingSummary(const session::ControlSummaryInput& req) {
  return session::BuildOnboardingControlSummary(req);
}

session::ControlSummary handlePermissionsSummary(const session::ControlSummaryInput& req) {
  return session::BuildPermissionsControlSummary(req);
}

base::Json handleNormalizeOnboardingStatus(const base::JsonObject& req) {
  // Starts with the three time keys as empty strings, then copies every key of the chosen object
  // over them. Extra keys pass through, and a present key replaces its default whatever its type.
  // A body that is not an object returns only the defaults.
  base::Json out = {{"completedAt", ""}, {"firstOpenedAt", ""}, {"mcpValidatedAt", ""}};
  const base::Json& body = req.value;
  if (!body.is_object()) return out;
  auto nested = body.find("onboarding");
  // The nested "onboarding" value is used only when it is an object; otherwise the body itself is
  // read.
  const base::Json& status = nested != body.end() && nested->is_object() ? *nested : body;
  for (const auto& [key, value] : status.items()) out[key] = value;
  return out;
}

session::SetupEntryState handleSetupEntryState(const session::SetupEntryInput& req) {
  return session::ComputeSetupEntryState(req);
}

session::ControlPanelState handleControlPanelState(const session::ControlPanelInput& req) {
  return session::ComputeControlPanelState(req);
}

session::BridgeSummary handleBridgeSummary(const BridgeSummaryRequest& req) {
  // The checks run in a fixed priority: a disallowed connection is "blocked" whatever the other
  // flags say, then connected, then a reachable health check, then connecting. For example,
  // allowed with healthReachable and connecting both true gives the handshake text.
  if (!req.allowed)
    return {"blocked", "Paused", "Corvane connection is turned off in the extension controls."};
  if (req.connected)
    return {"connected", "Connected", "Automation commands can reach the local Corvane bridge."};
  if (req.healthReachable) {
    return {"connecting", "Connecting", "Local bridge is up; waiting for the extension websocket handshake."};
  }
  if (req.connecting)
    return {"connecting", "Connecting", "Waiting for the local bridge websocket to come online."};
  return {"disconnected", "Disconnected",
          "Start the local Corvane bridge to restore automation and session checks."};
}

session::SessionSummaryOutput handleBuildSessionSummary(const session::SessionSummaryInput& req) {
  return session::BuildSessionSummary(req);
}

SessionMetaAnswer handleSessionMeta(const session::SessionMetaInput& req) {
  return {session::ComputeSessionMeta(req.meta, req.lastVerifiedAt)};
}

base::Json handleSummarizeRepair(const base::JsonObject& req) {
  return session::SummarizeRepairOutcome(req.value);
}

HasRuntimeHealthAnswer handleHasRuntimeHealth(const base::JsonObject& req) {
  return {session::HasRuntimeHealthChecks(req.value)};
}

base::Json handleInitialStatus() { return session::BuildInitialStatus(); }

}  // namespace corvane::bridge
