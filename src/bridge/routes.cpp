// The route table of every "/api/" endpoint: path, contract variant, handler. "/", "/sse" and
// "/messages" are served by the server itself (server.cpp).
#include "bridge/audit.hpp"
#include "bridge/audit_ops.hpp"
#include "bridge/audit_sanitizer.hpp"
#include "bridge/context_lock.hpp"
#include "bridge/dispatch_api.hpp"
#include "bridge/guards_constants.hpp"
#include "bridge/http.hpp"
#include "bridge/mcp.hpp"
#include "bridge/player_html.hpp"
#include "bridge/rate_limit_api.hpp"
#include "bridge/replay_artifact.hpp"
#include "bridge/replay_context_lock.hpp"
#include "bridge/replay_hint.hpp"
#include "bridge/replay_index_summary.hpp"
#include "bridge/replay_shared.hpp"
#include "bridge/row_value_input.hpp"
#include "bridge/session_api.hpp"
#include "bridge/session_popup_helpers.hpp"
#include "bridge/slot_routing.hpp"
#include "bridge/token_optimizer.hpp"
#include "bridge/tool_registry.hpp"
#include "bridge/validation.hpp"
#include "bridge/visual_checkpoints.hpp"

namespace corvane::bridge {

// The table is built once, on the first call, as a function-local static and is never changed
// afterwards. ServerImpl::start relies on that: it registers each entry with the HTTP server and
// captures a reference to the entry in the handler, which stays valid only because the vector
// lives until the program ends. For every request, serveApiRoute uses the entry's contract to
// admit the method and cap the body. A route marked blocking, the three audit file routes here,
// runs its handler on diskPool instead of the network threads. "/", "/sse" and "/messages" are not
// listed.
const std::vector<ApiRoute>& ApiRoutes() {
  // clang-format off
  static const std::vector<ApiRoute> routes = {
      Route("/api/mcp/tool-registry",                   Contract::Open, &handleToolRegistry),
      Route("/api/mcp/tool-names",                      Contract::Open, &handleToolNames),
      Route("/api/bridge/validate-string",              Contract::Standard, &handleValidateString),
      Route("/api/bridge/validate-url",                 Contract::Standard, &handleValidateURL),
      Route("/api/bridge/is-mutation-tool",             Contract::Standard, &handleIsMutationTool),
      Route("/api/guards/is-submit-deploy",             Contract::Open, &handleIsSubmitDeploy),
      Route("/api/guards/find-safe-mode-denied",        Contract::Open, &handleFindSafeModeDenied),
      Route("/api/guards/resolve-slot-key",             Contract::Open, &handleResolveSlotKey),
      Route("/api/guards/is-slot-required",             Contract::Open, &handleIsSlotRequired),
      Route("/api/ratelimit/consume",                   Contract::Standard, &handleConsumeRateLimit),
      Route("/api/optimizer/should-suppress",           Contract::PlainEncoder, &handleOptimizerShouldSuppress),
      Route("/api/optimizer/merge-config",              Contract::PlainEncoder, &handleOptimizerMergeConfig),
      Route("/api/slot/build-screenshot",               Contract::Open, &handleSlotBuildScreenshot),
      Route("/api/slot/route-params",                   Contract::Open, &handleSlotRouteParams),
      Route("/api/slot/slots-snapshot",                 Contract::Open, &handleSlotSlotsSnapshot),
      Route("/api/slot/denormalize-key",                Contract::Open, &handleSlotDenormalizeKey),
      Route("/api/slot/is-unknown-action",              Contract::Open, &handleSlotIsUnknownAction),
      Route("/api/visual/normalize-page-key",           Contract::PlainEncoder, &handleVisualNormalizePageKey),
      Route("/api/visual/session-key",                  Contract::PlainEncoder, &handleVisualSessionKey),
      Route("/api/visual/is-valid-stage",               Contract::Standard, &handleIsValidCheckpointStage),
      Route("/api/visual/build-manifest-entry",         Contract::Standard, &handleBuildCheckpointManifestEntry),
      Route("/api/visual/is-edit-mutation-tool",        Contract::Standard, &handleIsEditMutationTool),
      Route("/api/visual/summarize-verification",       Contract::Standard, &handleSummarizeVerification),
      Route("/api/dispatch/page-model-script",          Contract::Get, &handlePageModelScript),
      Route("/api/dispatch/element-expressions",        Contract::UncappedPost, &handleElementExpressions),
      Route("/api/dispatch/interaction-plan",           Contract::UncappedPost, &handleInteractionPlan),
      Route("/api/dispatch/selector-telemetry",         Contract::UncappedPost, &handleSelectorTelemetry),
      Route("/api/mcp/build-row-value-resolver",        Contract::Standard, &handleBuildRowValueResolver),
      Route("/api/bridge/sanitize-audit",               Contract::Standard, &handleSanitizeAudit),
      Route("/api/audit/build-entry",                   Contract::Standard, &handleAuditBuildEntry),
      Route("/api/audit/mask-state",                    Contract::Standard, &handleAuditMaskState),
      Route("/api/audit/extract-url",                   Contract::Standard, &handleAuditExtractUrl),
      Blocking(Route("/api/audit/list-files",           Contract::Standard, &handleAuditListFiles)),
      Blocking(Route("/api/audit/verify-integrity",     Contract::Standard, &handleAuditVerifyIntegrity)),
      Blocking(Route("/api/audit/rotate-if-needed",     Contract::Standard, &handleAuditRotateIfNeeded)),
      Route("/api/audit/session-analysis",              Contract::LargeBody, &handleAuditSessionAnalysis),
      Route("/api/bridge/validate-context-lock",        Contract::Standard, &handleValidateContextLock),
      Route("/api/bridge/assert-context-lock",          Contract::Standard, &handleAssertContextLock),
      Route("/api/replay/build-context-lock-metadata",  Contract::Standard, &handleReplayBuildContextLockMetadata),
      Route("/api/replay/context-lock",                 Contract::Standard, &handleReplayContextLock),
      Route("/api/replay/normalize-event",              Contract::Standard, &handleReplayNormalizeEvent),
      Route("/api/replay/safe-selector",                Contract::Standard, &handleReplaySafeSelector),
      Route("/api/replay/safe-url-path",                Contract::Standard, &handleReplaySafeUrlPath),
      Route("/api/replay/infer-verification",           Contract::Standard, &handleReplayInferVerification),
      Route("/api/replay/checkpoint-ids",               Contract::Standard, &handleReplayCheckpointIds),
      Route("/api/replay/infer-input-type",             Contract::Standard, &handleReplayInferInputType),
      Route("/api/replay/build-hint",                   Contract::Standard, &handleReplayBuildHint),
      Route("/api/replay/generate-artifact",            Contract::LargeBody, &handleReplayGenerateArtifact),
      Route("/api/replay/index-summary",                Contract::Standard, &handleReplayIndexSummary),
      Route("/api/replay/player-html",                  Contract::Open, &handleReplayPlayerHTML),
      Route("/api/session/classify-native-failure",     Contract::Standard, &handleClassifyNativeFailure),
      Route("/api/session/slot-key",                    Contract::Standard, &handleSlotKey),
      Route("/api/session/merge-settings",              Contract::Standard, &handleMergeSettings),
      Route("/api/session/validate-transport",          Contract::Standard, &handleTransportValidation),
      Route("/api/session/runtime-artifact",            Contract::Standard, &handleRuntimeArtifact),
      Route("/api/session/humanize-token",              Contract::Standard, &handleHumanizeToken),
      Route("/api/session/indicator-css",               Contract::Get, &handleIndicatorCSS),
      Route("/api/mcp/parse-sse",                       Contract::Standard, &handleParseSSE),
      Route("/api/mcp/extract-session-id",              Contract::Standard, &handleExtractMCPSessionID),
      Route("/api/mcp/validate-ping",                   Contract::Standard, &handleValidateMCPPing),
      Route("/api/mcp/health-error-message",            Contract::Standard, &handleMCPHealthErrorMessage),
      Route("/api/preflight/validate-health",           Contract::Standard, &handleValidateHealthPayload),
      Route("/api/preflight/config",                    Contract::BodilessPost, &handlePreflightConfig),
      Route("/api/session/onboarding-steps",            Contract::Standard, &handleOnboardingSteps),
      Route("/api/session/onboarding-summary",          Contract::Standard, &handleOnboardingSummary),
      Route("/api/session/permissions-summary",         Contract::Standard, &handlePermissionsSummary),
      Route("/api/session/normalize-onboarding-status", Contract::Standard, &handleNormalizeOnboardingStatus),
      Route("/api/popup/build-default-onboarding",      Contract::BodilessPost, &handleBuildDefaultOnboarding),
      Route("/api/popup/normalize-onboarding",          Contract::Standard, &handleNormalizeOnboarding),
      Route("/api/session/setup-entry-state",           Contract::Standard, &handleSetupEntryState),
      Route("/api/session/control-panel-state",         Contract::Standard, &handleControlPanelState),
      Route("/api/popup/compute-setup-entry",           Contract::Standard, &handleComputeSetupEntry),
      Route("/api/popup/compute-control-panel",         Contract::Standard, &handleComputeControlPanel),
      Route("/api/session/bridge-summary",              Contract::Standard, &handleBridgeSummary),
      Route("/api/session/session-summary",             Contract::Standard, &handleBuildSessionSummary),
      Route("/api/session/session-meta",                Contract::Standard, &handleSessionMeta),
      Route("/api/session/summarize-repair",            Contract::Standard, &handleSummarizeRepair),
      Route("/api/session/has-runtime-health",          Contract::Standard, &handleHasRuntimeHealth),
      Route("/api/session/initial-status",              Contract::Get, &handleInitialStatus),
      Route("/api/popup/has-health-checks",             Contract::Standard, &handleHasRuntimeHealthChecks),
      Route("/api/popup/build-initial-status",          Contract::BodilessPost, &handleBuildInitialStatus),
  };
  // clang-format on
  return routes;
}

}  // namespace corvane::bridge
