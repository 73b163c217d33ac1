/*
 * Builds the onboarding page's three step cards (runtime, bridge and MCP validation) and its two
 * control-summary cards. The inputs are the session state, bridge JSON, settings JSON and stored
 * timestamps. Every step card starts from a constant CardRow, which card() copies into a StepCard
 * while filling any "%s" with a caller's value, such as a humanized state, an error or a formatted
 * time. BuildOnboardingSteps runs the three step builders independently. The control summaries
 * read the same JSON through lenient accessors that fall back when keys are missing or mistyped.
 */
#include "session/onboarding.hpp"

#include <array>

#include "base/text.hpp"
#include "base/time.hpp"
#include "session/health.hpp"

namespace corvane::session {
namespace {

// Session states under which the local runtime counts as installed.
constexpr std::array<std::string_view, 3> kInstalledStates = {"active", "refreshing", "pending"};

struct CardRow {
  bool complete;
  std::string_view tone, pill, title, detail, meta;  // "%s" in detail or meta is filled in
};

// Every "%s" in detail and meta is replaced by fill, so a row without a placeholder passes through
// unchanged, and the default empty fill removes the placeholder.
StepCard card(const CardRow& row, std::string_view fill = {}) {
  return StepCard{row.complete,
                  std::string(row.tone),
                  std::string(row.pill),
                  std::string(row.title),
                  base::ReplaceAll(row.detail, "%s", fill),
                  base::ReplaceAll(row.meta, "%s", fill)};
}

constexpr CardRow kRuntimeInstalled = {true,
                                       "good",
                                       "Installed",
                                       "Runtime Install Detected",
                                       "Local Corvane runtime setup is present for this browser profile.",
                                       "Session state: %s."};
constexpr CardRow kRuntimeNeedsSetup = {
    false,
    "warning",
    "Missing",
    "Runtime Setup Required",
    "Use Install Runtime Helper, then refresh this onboarding page.",
    "First-run setup is extension-owned and handles local bridge plus native messaging registration."};
// The pill is left empty because buildRuntimeStep sets it to the humanized state.
constexpr CardRow kRuntimePending = {false,
                                     "muted",
                                     "",
                                     "Runtime Detection Pending",
                                     "Runtime readiness will update after local health checks complete.",
                                     "If this stays pending, check Corvane setup and bridge startup."};

struct BridgeRow {
  std::string_view state;  // empty: any other state
  CardRow card;
};
// Rows are searched in order. The last row has an empty state and serves as the fallback for every
// unlisted state, "disconnected" included.
constexpr std::array<BridgeRow, 4> kBridgeRows = {{
    {"blocked",
     {false, "muted", "Paused", "Bridge Paused by Local Settings",
      "Corvane power is paused in extension settings.", "Turn Corvane power back on, then reconnect."}},
    {"connected",
     {true, "good", "Connected", "Bridge Connected", "Corvane extension is attached to the local bridge.",
      "Live control is available for scoped Corvane control groups."}},
    {"connecting",
     {false, "warning", "Connecting", "Bridge Connecting", "Corvane is trying to attach to the local bridge.",
      "This should move to Connected once the bridge is healthy."}},
    {"",
     {false, "danger", "Offline", "Bridge Offline", "Local bridge is not connected yet.",
      "Start the local bridge, then refresh checks."}},
}};

// These values index kMcpRows, so the enum and the table must stay in the same order.
enum McpCase { kMcpVerified, kMcpLegacy, kMcpFailed, kMcpPending };
constexpr std::array<CardRow, 4> kMcpRows = {{
    {true, "good", "Verified", "MCP Connection Verified", "Live ping passed at %s.",
     "You can now run Corvane MCP tools from your AI client."},
    {false, "warning", "Recheck", "Live MCP Validation Required",
     "Legacy MCP verification detected. Run Validate MCP Connection to confirm a live local bridge check.",
     "Previous marker: %s."},
    {false, "danger", "Retry", "MCP Validation Failed", "%s",
     "Fix local bridge health, then run Validate MCP Connection again."},
    {false, "muted", "Pending", "Validate MCP Connection",
     "Run Validate MCP Connection to execute a live MCP ping through the local bridge.",
     "This verifies /sse and /messages with a real tool call before marking ready."},
}};

std::string textAt(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Like textAt, this never fails on partial JSON: a non-object, a missing key or a non-boolean
// value returns the caller's fallback.
bool boolAt(const base::Json& object, std::string_view key, bool fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

}  // namespace

std::string FormatTimestampLabel(std::string_view value, std::string_view fallback) {
  // An empty value shows the fallback, or "Not yet" when the fallback is also empty.
  if (value.empty()) return fallback.empty() ? "Not yet" : std::string(fallback);
  auto parsed = base::ParseRFC3339(value);
  // Text that is not RFC 3339 is shown as given rather than dropped. A parsed time becomes a clock
  // label at the local offset in effect at that instant.
  if (!parsed) return std::string(value);
  return base::FormatClockLabel(parsed->unixSeconds, base::LocalOffsetSeconds(parsed->time));
}

StepCard buildRuntimeStep(std::string_view sessionState) {
  // An empty state counts as "unknown", so the pending card shows the pill "Unknown".
  std::string_view state = sessionState.empty() ? "unknown" : sessionState;
  const std::string words = HumanizeToken(state, "Unknown");
  for (auto installed : kInstalledStates)
    if (state == installed) return card(kRuntimeInstalled, words);
  if (state == "needs-setup") return card(kRuntimeNeedsSetup);
  // Any state that is neither installed nor needs-setup, such as "unknown" or "paused", gets the
  // pending card with its own words as the pill.
  StepCard out = card(kRuntimePending);
  out.pill = words;
  return out;
}

StepCard buildBridgeStep(const base::Json& bridge) {
  std::string state = textAt(bridge, "state");
  // A bridge with no state string is treated as disconnected and reaches the offline row.
  if (state.empty()) state = "disconnected";
  const std::string ownDetail = textAt(bridge, "detail");
  // Starting at the last row means an unmatched state needs no check after the loop.
  const BridgeRow* row = &kBridgeRows.back();
  for (const auto& r : kBridgeRows) {
    if (r.state == state) {
      row = &r;
      break;
    }
  }
  StepCard out = card(row->card);
  // A detail sent by the bridge replaces the row's text, while tone, pill and title still follow
  // the state.
  if (!ownDetail.empty()) out.detail = ownDetail;
  return out;
}

StepCard buildMcpStep(std::string_view validatedAt, std::string_view method, std::string_view lastError) {
  const std::string_view at = base::TrimSpace(validatedAt);
  const std::string how = base::ToLower(base::TrimSpace(method));
  const std::string_view error = base::TrimSpace(lastError);
  McpCase which = kMcpPending;
  // A validation time wins over an error. A time with the method "live-ping", in any case, counts
  // as verified, and any other method counts as legacy. Only when there is no time does a
  // non-empty error count as failed.
  if (!at.empty()) which = how == "live-ping" ? kMcpVerified : kMcpLegacy;
  else if (!error.empty()) which = kMcpFailed;
  const CardRow& row = kMcpRows[which];
  // The failed row's detail is just "%s", so the trimmed error text becomes the whole detail.
  if (which == kMcpFailed) return card(row, error);
  // Verified and legacy rows put the formatted time into their text. The pending row has no "%s",
  // so its label goes unused.
  return card(row, FormatTimestampLabel(at, "unknown"));
}

OnboardingStepsOutput BuildOnboardingSteps(const OnboardingStepsInput& in) {
  OnboardingStepsOutput out;
  out.runtime = buildRuntimeStep(in.sessionState);
  out.bridge = buildBridgeStep(in.bridge.value);
  out.mcp = buildMcpStep(in.mcpValidatedAt, in.mcpValidationMethod, in.mcpValidationLastError);
  return out;
}

ControlSummary BuildOnboardingControlSummary(const ControlSummaryInput& in) {
  auto label = [](std::string_view t) { return FormatTimestampLabel(t, "unknown"); };
  ControlSummary out;
  // Completion needs both the flag and a completion time. The flag without a time falls through to
  // the later branches.
  if (in.onboardingCompleted && !in.completedAt.empty()) {
    out.tone = "good";
    out.pill = "Complete";
    out.detail = "Onboarding is complete for this extension profile. Finished " + label(in.completedAt) + ".";
    out.meta = in.mcpValidatedAt.empty()
                   ? "Open onboarding again only if you need to re-run setup checks."
                   : "Live MCP validation last passed " + label(in.mcpValidatedAt) + ".";
  } else if (!in.mcpValidatedAt.empty()) {
    // The profile is not marked complete but has a validation time, so only the final confirmation
    // remains.
    out.tone = "warning";
    out.pill = "Finish";
    out.detail =
        "Core setup is present, but onboarding still needs final confirmation in the onboarding route.";
    out.meta = "Live MCP validation passed " + label(in.mcpValidatedAt) + ".";
  } else {
    out.tone = "warning";
    out.pill = "MCP Check";
    out.detail = "Run the final live MCP validation in onboarding before treating this profile as ready.";
    // Without an open time, the text asks the user to open onboarding instead of showing a time.
    out.meta = in.lastOpenedAt.empty() ? "Open onboarding to finish the last setup step."
                                       : "Onboarding last opened " + label(in.lastOpenedAt) + ".";
  }
  return out;
}

ControlSummary BuildPermissionsControlSummary(const ControlSummaryInput& in) {
  // The defaults match MergeSettings: connection allowed and standalone windows blocked when the
  // settings lack those booleans.
  const bool allow = boolAt(in.settings.value, "allowConnection", true);
  const bool standalone = boolAt(in.settings.value, "allowStandaloneWindows", false);
  const bool connected = textAt(in.bridge.value, "state") == "connected";
  ControlSummary out;
  // A paused connection overrides everything, so bridge state and the standalone setting are
  // ignored.
  if (!allow) {
    out.tone = "muted";
    out.pill = "Paused";
    out.detail = "Local Corvane connection is paused from the extension popup.";
    out.meta = "Use the toolbar popup to re-enable local access when you want Corvane active again.";
    out.scopePolicy = "Grouped-tab governance is paused until local Corvane connection is enabled again.";
    out.cleanupPolicy =
        "Cleanup is enforcing pause mode by removing Corvane control tabs, groups, and overlays.";
    return out;
  }
  // Once connection is allowed, the tone follows the bridge alone, and the pill and policies
  // follow the standalone setting. For example, connected with standalone off gives tone "good"
  // and pill "Grouped Tabs".
  out.tone = connected ? "good" : "warning";
  out.pill = standalone ? "Granted" : "Grouped Tabs";
  out.detail = standalone
                   ? "Authenticated local access is active, with standalone popup/app windows allowed only "
                     "when explicitly opted in."
                   : "Authenticated local access is active, and Corvane remains scoped to grouped tabs by "
                     "default.";
  out.meta = "Use the toolbar popup to change local access, grouped-tab policy, or standalone-window opt-in.";
  out.scopePolicy = standalone
                        ? "Standalone popup/app windows are opt-in. Grouped-tab scope remains the default "
                          "Corvane control boundary."
                        : "Only tabs inside Corvane control groups are controllable. Standalone popup/app "
                          "windows stay blocked unless enabled in the popup.";
  // Both cleanup texts say cleanup continues; they differ only in whether the bridge is currently
  // connected.
  out.cleanupPolicy =
      connected ? "Cleanup is active: unmanaged tabs are not controllable, and closed windows clear "
                  "stale control tabs and Corvane mappings."
                : "Cleanup remains active during reconnects, pruning stale control tabs and overlays "
                  "when tracked windows or groups disappear.";
  return out;
}

}  // namespace corvane::session
