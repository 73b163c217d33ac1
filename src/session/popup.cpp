/*
 * Turns popup inputs into display text. The setup entry card takes one row of a fixed table,
 * chosen by a precedence test, and adds a milestones line. The control panel card builds its texts
 * from the connection permission and the bridge state. The session meta line falls back through
 * two inputs to a fixed sentence. Times are written by the onboarding timestamp label, which uses
 * the machine's local zone, so the milestones and meta lines depend on where the code runs.
 */
#include "session/popup.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "session/onboarding.hpp"

namespace corvane::session {
namespace {

// Holds one row of setup entry text. Its seven fields map in order onto the first seven members of
// SetupEntryState.
struct SetupRow {
  std::string_view state, tone, pill, title, detail, primary, secondary;
};
// Each enumerator is also the index into kSetupRows, so the enumerators and the table rows must
// stay in the same order.
enum SetupCase { kSetupPaused, kSetupNeedsSetup, kSetupReady, kSetupFinalize, kSetupOnboarding };
// Holds one fixed row for each case. Changing a row's text changes what the popup shows for that
// case and nothing else.
constexpr std::array<SetupRow, 5> kSetupRows = {{
    {"paused", "muted", "Paused", "Resume Corvane to continue setup",
     "Corvane Power is off. Turn it on to restore bridge checks and continue onboarding.", "Resume Corvane",
     "Open Onboarding"},
    {"needs-setup", "warning", "Needs Setup", "Local runtime setup is required",
     "Open guided setup, install the local runtime helper, then come back here and validate MCP after the "
     "bridge "
     "reconnects.",
     "Install runtime helper", "Open Setup Checklist"},
    {"ready", "good", "Ready", "Corvane is ready. Open your control dashboard.",
     "Bridge health, the extension connection and MCP verification are all passing.", "Open Dashboard",
     "Review Onboarding"},
    {"finalize", "warning", "Finalize", "Mark onboarding complete after your final check",
     "Bridge and MCP look good. Confirm checklist completion to finalize first-run setup.", "Complete Setup",
     "Open setup checklist"},
    {"onboarding", "warning", "Onboarding", "Finish onboarding to unlock Corvane controls",
     "Use Finish setup in extension to open guided onboarding, then switch to dashboard once local checks "
     "pass.",
     "Finish setup in extension", "Open setup checklist"},
}};

// The tests run in priority order and the first match wins. A disallowed connection is paused
// whatever else holds, and needs-setup outranks both ready flags. Example: with the connection
// allowed, session "checking", runtime not ready, MCP ready and bridge "connected", the result is
// finalize. The same input with bridge "connecting" falls through to onboarding.
SetupCase setupCase(const SetupEntryInput& in) {
  if (!in.connectionAllowed) return kSetupPaused;
  if (in.sessionState == "needs-setup") return kSetupNeedsSetup;
  if (in.runtimeReady && in.mcpReady) return kSetupReady;
  if (in.bridgeState == "connected" && in.mcpReady) return kSetupFinalize;
  return kSetupOnboarding;
}

// Used only by the control panel's allowed branch, whether or not the bridge is connected.
constexpr std::string_view kEnabledPower =
    "Automation is enabled for this browser profile and stays limited to Corvane control groups.";

}  // namespace

// Copies the row's texts into owned strings, because the table holds views. The milestones line
// uses the default label function.
SetupEntryState ComputeSetupEntryState(const SetupEntryInput& in) {
  const SetupRow& row = kSetupRows[setupCase(in)];
  return SetupEntryState{
      std::string(row.state),     std::string(row.tone),
      std::string(row.pill),      std::string(row.title),
      std::string(row.detail),    std::string(row.primary),
      std::string(row.secondary), buildMilestones(in.firstOpenedAt, in.mcpValidatedAt, in.completedAt)};
}

std::string buildMilestones(std::string_view firstOpenedAt, std::string_view mcpValidatedAt,
                            std::string_view completedAt, TimeLabelFn label) {
  // A null function selects the local-zone label, and null is also the header's default argument.
  if (label == nullptr) label = &FormatTimestampLabel;
  const std::pair<std::string_view, std::string_view> marks[] = {
      {"First opened ", firstOpenedAt}, {"MCP verified ", mcpValidatedAt}, {"Completed ", completedAt}};
  std::vector<std::string> pieces;
  // Empty values are left out rather than labelled. The empty fallback is never used, because
  // every value that gets labelled is non-empty. Example: with only mcpValidatedAt set, there is
  // one piece, "MCP verified " plus its label, and no separator.
  for (const auto& [prefix, value] : marks)
    if (!value.empty()) pieces.push_back(std::string(prefix) + label(value, ""));
  // Reached only when all three values are empty.
  if (pieces.empty()) return "No onboarding milestones recorded yet for this profile.";
  return base::Join(pieces, " \xc2\xb7 ");
}

ControlPanelState ComputeControlPanelState(const ControlPanelInput& in) {
  // Chosen first, but used only in the allowed branch, where it is appended to the connection
  // detail.
  const std::string_view standalone = in.allowStandaloneWindows
                                          ? "Standalone popup/app windows are opt-in and still require "
                                            "Corvane control groups before automation can "
                                            "run."
                                          : "Standalone popup/app windows stay blocked unless you explicitly "
                                            "enable standalone-window access.";
  // Any other bridge state, including an empty one, counts as not connected.
  const bool connected = in.bridgeState == "connected";
  ControlPanelState out;
  if (in.allowConnection) {
    out.pill = connected ? "Live" : "Waiting";
    out.tone = connected ? "good" : "warning";
    out.detail =
        std::string(connected
                        ? "Corvane is attached. Only tabs inside Corvane control groups are automatable. "
                        : "Corvane is allowed to connect, but the local bridge is not attached yet. ") +
        std::string(standalone);
    out.masterPower = kEnabledPower;
  } else {
    out.pill = "Paused";
    out.tone = "muted";
    out.detail = "Corvane is turned off locally. Turn Corvane Power on to reconnect.";
    out.masterPower = "Automation is paused for this browser profile.";
  }
  // Set in every branch. Example: counts 3, 1, 2, 1 give "3 controlled tab(s) across 1 controlled
  // window(s). 2 control group(s), 1 control tab(s)."
  out.metaSummary = fmt::format(
      "{} controlled tab(s) across {} controlled window(s). {} control group(s), {} control tab(s).",
      in.controlledTabs, in.controlledWindows, in.controlGroups, in.controlTabs);
  // Pause takes precedence over the bridge state, so a connected bridge with the connection
  // disallowed still gets the pause message.
  if (!in.allowConnection) {
    out.cleanupMessage =
        "Cleanup is enforcing pause mode: control tabs, groups, and overlays are removed until "
        "Corvane Power is enabled again.";
  } else if (connected) {
    out.cleanupMessage =
        "Cleanup is active: tabs moved out of Corvane groups are no longer controllable, and closed "
        "windows clear pinned control tabs and group mappings.";
  } else {
    out.cleanupMessage =
        "Cleanup remains active during reconnects, pruning stale overlays and control tabs when "
        "tracked windows or groups disappear.";
  }
  return out;
}

// Returns a non-empty meta unchanged. Otherwise a non-empty lastVerifiedAt is labelled in the
// local zone. With both empty, a fixed sentence is returned.
std::string ComputeSessionMeta(std::string_view meta, std::string_view lastVerifiedAt) {
  if (!meta.empty()) return std::string(meta);
  if (!lastVerifiedAt.empty()) return "Last checked " + FormatTimestampLabel(lastVerifiedAt, "");
  return "Status comes from the local bridge surface only.";
}

}  // namespace corvane::session
