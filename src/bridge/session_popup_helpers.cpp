#include "bridge/session_popup_helpers.hpp"

#include <fmt/format.h>

#include "base/time.hpp"

namespace corvane::bridge {

namespace {

constexpr std::string_view kConnected = "connected";

// The member of a JSON object, or null when the object or the key is missing.
const base::Json& member(const base::Json& object, std::string_view key) {
  static const base::Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

bool isTrue(const base::Json& v) { return v.is_boolean() && v.get<bool>(); }

}  // namespace

OnboardingStatus NormalizeOnboardingStatus(const base::Json& object) {
  if (!object.is_object()) return {};
  const base::Json& nested = member(object, "onboarding");
  // Round trip through the record decoder so that keys match as on every other route.
  auto text = base::Write(nested.is_object() ? nested : object, {.escapeHTML = false});
  if (!text) return {};
  auto status = base::DecodeLenient<OnboardingStatus>(*text);
  return status ? *status : OnboardingStatus{};
}

std::string FormatTimestampLabel(std::string_view value, std::string_view fallback) {
  if (value.empty()) return fallback.empty() ? "Not yet" : std::string(fallback);
  auto parsed = base::ParseRFC3339(value);
  if (!parsed) return std::string(value);
  return base::FormatClockLabel(parsed->unixSeconds, parsed->offsetSeconds);
}

std::string BuildMilestones(std::string_view firstOpenedAt, std::string_view mcpValidatedAt,
                            std::string_view completedAt) {
  const std::pair<std::string_view, std::string_view> pieces[] = {
      {"First opened ", firstOpenedAt}, {"MCP verified ", mcpValidatedAt}, {"Completed ", completedAt}};
  std::string out;
  for (const auto& [prefix, value] : pieces) {
    if (value.empty()) continue;
    if (!out.empty()) out += " \xC2\xB7 ";
    out += prefix;
    out += FormatTimestampLabel(value, "");
  }
  return out.empty() ? "No onboarding milestones recorded yet for this profile." : out;
}

SetupEntryResult ComputeSetupEntryState(const SetupEntryInput& in) {
  // entryState, tone, pill, title, detail, primary, secondary; the first matching row wins.
  struct Row {
    std::string_view state, tone, pill, title, detail, primary, secondary;
  };
  static constexpr Row kPaused{"paused", "muted", "Paused", "Resume Corvane to continue setup",
                               "Corvane Power is off. Turn it on to restore bridge checks and continue onboarding.",
                               "Resume Corvane", "Open Onboarding"};
  static constexpr Row kNeedsSetup{
      "needs-setup", "warning", "Needs Setup", "Local runtime setup is required",
      "Open guided setup, install the local runtime helper, then come back here and validate MCP after the "
      "bridge reconnects.",
      "Install runtime helper", "Open Setup Checklist"};
  static constexpr Row kReady{"ready", "good", "Ready", "Corvane is ready. Open your control dashboard.",
                              "Bridge health, extension connection, and MCP verification are all passing.",
                              "Open Dashboard", "Review Onboarding"};
  static constexpr Row kFinalize{
      "finalize", "warning", "Finalize", "Mark onboarding complete after your final check",
      "Bridge and MCP look good. Confirm checklist completion to finalize first-run setup.", "Complete Setup",
      "Open setup checklist"};
  static constexpr Row kOnboarding{
      "onboarding", "warning", "Onboarding", "Finish onboarding to unlock Corvane controls",
      "Use Finish setup in extension to open guided onboarding, then switch to dashboard once local checks pass.",
      "Finish setup in extension", "Open setup checklist"};

  const Row& row = !in.connectionAllowed                      ? kPaused
                   : in.sessionState == "needs-setup"         ? kNeedsSetup
                   : in.runtimeReady && in.mcpReady           ? kReady
                   : in.bridgeState == kConnected && in.mcpReady ? kFinalize
                                                              : kOnboarding;
  return {std::string(row.state),     std::string(row.tone),    std::string(row.pill),
          std::string(row.title),     std::string(row.detail),  std::string(row.primary),
          std::string(row.secondary), BuildMilestones(in.firstOpenedAt, in.mcpValidatedAt, in.completedAt)};
}

ControlPanelResult ComputeControlPanelState(const ControlPanelInput& in) {
  const bool connected = in.bridgeState == kConnected;
  ControlPanelResult out;
  out.standalonePolicy =
      in.allowStandaloneWindows
          ? "Standalone popup/app windows are opt-in and still require Corvane control groups before automation can run."
          : "Standalone popup/app windows stay blocked unless you explicitly enable standalone-window access.";
  constexpr std::string_view kEnabled =
      "Automation is enabled for this browser profile and stays limited to Corvane control groups.";
  if (in.allowConnection && connected) {
    out.pill = "Live";
    out.tone = "good";
    out.detail = "Corvane is attached. Only tabs inside Corvane control groups are automatable. " + out.standalonePolicy;
    out.masterPower = kEnabled;
    out.cleanupMessage = "Cleanup is active: tabs moved out of Corvane groups are no longer controllable...";
  } else if (in.allowConnection) {
    out.pill = "Waiting";
    out.tone = "warning";
    out.detail = "Corvane is allowed to connect, but the local bridge is not attached yet. " + out.standalonePolicy;
    out.masterPower = kEnabled;
    out.cleanupMessage = "Cleanup remains active during reconnects...";
  } else {
    out.pill = "Paused";
    out.tone = "muted";
    out.detail = "Corvane is turned off locally. Turn Corvane Power on to reconnect.";
    out.masterPower = "Automation is paused for this browser profile.";
    out.cleanupMessage = "Cleanup is enforcing pause mode...";
  }
  out.metaSummary = fmt::format("{} controlled tab(s) across {} controlled window(s). {} control group(s), {} control tab(s).",
                                in.controlledTabs, in.controlledWindows, in.controlGroups, in.controlTabs);
  return out;
}

bool HasRuntimeHealthChecks(const base::Json& object) {
  const base::Json& state = member(member(object, "bridge"), "state");
  return isTrue(member(member(object, "settings"), "allowConnection")) &&
         isTrue(member(member(object, "actions"), "canOpenControlTab")) && state.is_string() &&
         state.get_ref<const std::string&>() == kConnected;
}

InitialStatus BuildInitialStatus() {
  InitialStatus s;
  s.bridge = {{"state", "connecting"}, {"label", "Checking"}, {"detail", "Waiting for the local Corvane bridge status flow."}};
  s.session = {{"state", "checking"},
               {"tone", "muted"},
               {"title", "Checking runtime health..."},
               {"detail", "Waiting for the local Corvane bridge to report its status."},
               {"meta", "Session state comes from the local bridge health payload."},
               {"lastVerifiedAt", nullptr}};
  s.settings = {{"allowConnection", true},       {"playSounds", true},
                {"showOverlay", true},           {"keepControlTabOpen", true},
                {"allowStandaloneWindows", false}, {"preserveTabsOnCleanup", false}};
  s.control = {{"controlledTabs", 0}, {"controlledWindows", 0}, {"controlTabs", 0}, {"controlGroups", 0}};
  s.actions = {{"canReconnect", false}, {"canDisconnect", false}, {"canOpenControlTab", false}};
  s.privacyNote = "Corvane never shows secrets in this popup.";
  return s;
}

OnboardingStatus handleBuildDefaultOnboarding() { return {}; }

OnboardingStatus handleNormalizeOnboarding(const base::JsonObject& body) { return NormalizeOnboardingStatus(body.value); }

SetupEntryResult handleComputeSetupEntry(const SetupEntryInput& request) { return ComputeSetupEntryState(request); }

ControlPanelResult handleComputeControlPanel(const ControlPanelInput& request) {
  return ComputeControlPanelState(request);
}

HealthChecksAnswer handleHasRuntimeHealthChecks(const base::JsonObject& body) {
  return {HasRuntimeHealthChecks(body.value)};
}

InitialStatus handleBuildInitialStatus() { return BuildInitialStatus(); }

}  // namespace corvane::bridge
