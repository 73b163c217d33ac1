/*
 * Implements the typed "/api/popup/" generation on top of the first generation's session::
 * computations. Most functions call the session function and then reshape its answer. The setup
 * card gets milestones formatted by FormatTimestampLabel. The control-panel card is copied into
 * its own record with two added texts, and the initial status map is moved into InitialStatus
 * field by field. The handle* functions at the end only forward to these.
 */
#include "bridge/session_popup_helpers.hpp"

#include "base/time.hpp"
#include "session/status.hpp"

namespace corvane::bridge {

namespace {

constexpr std::string_view kConnected = "connected";

}  // namespace

OnboardingStatus NormalizeOnboardingStatus(const base::Json& object) {
  // A value that is not an object, a failed write and a failed decode all give the default record,
  // with completed false and every text empty.
  if (!object.is_object()) return {};
  auto nested = object.find("onboarding");
  const base::Json& source = nested != object.end() && nested->is_object() ? *nested : object;
  // Round trip through the record decoder so that keys match as on every other route.
  auto text = base::Write(source, {.escapeHTML = false});
  if (!text) return {};
  // Decoding into the fixed record drops any key OnboardingStatus has no field for, unlike the map
  // copy of the "/api/session/" route.
  auto status = base::DecodeLenient<OnboardingStatus>(*text);
  return status ? *status : OnboardingStatus{};
}

std::string FormatTimestampLabel(std::string_view value, std::string_view fallback) {
  // For an empty value, the fallback is returned as given and is not formatted.
  if (value.empty()) return fallback.empty() ? "Not yet" : std::string(fallback);
  auto parsed = base::ParseRFC3339(value);
  // Unreadable text is returned as it came, not replaced by the fallback.
  if (!parsed) return std::string(value);
  // The label uses the offset parsed from the text, so a text ending in +02:00 is labelled in that
  // offset.
  return base::FormatClockLabel(parsed->unixSeconds, parsed->offsetSeconds);
}

std::string BuildMilestones(std::string_view firstOpenedAt, std::string_view mcpValidatedAt,
                            std::string_view completedAt) {
  // Passing FormatTimestampLabel as the formatter is what keeps each milestone in its own text's
  // offset.
  return session::buildMilestones(firstOpenedAt, mcpValidatedAt, completedAt, &FormatTimestampLabel);
}

SetupEntryResult ComputeSetupEntryState(const SetupEntryInput& in) {
  // Same card as the first generation; only the milestones keep the offset of each text.
  SetupEntryResult card = session::ComputeSetupEntryState(in);
  // Only milestones is replaced; every other field keeps the first generation's value.
  card.milestones = BuildMilestones(in.firstOpenedAt, in.mcpValidatedAt, in.completedAt);
  return card;
}

ControlPanelResult ComputeControlPanelState(const ControlPanelInput& in) {
  const session::ControlPanelState card = session::ComputeControlPanelState(in);
  ControlPanelResult out{.pill = card.pill,
                         .tone = card.tone,
                         .detail = card.detail,
                         .metaSummary = card.metaSummary,
                         .masterPower = card.masterPower};
  // The standalone text depends only on allowStandaloneWindows. The cleanup text below puts pause
  // first: a disallowed connection gets the pause text even when bridgeState is "connected".
  // Otherwise only the exact state "connected" selects the active text, and any other state gets
  // the reconnect text.
  out.standalonePolicy = in.allowStandaloneWindows ? "Standalone popup/app windows are opt-in and still "
                                                     "require Corvane control groups before automation can "
                                                     "run."
                                                   : "Standalone popup/app windows stay blocked unless you "
                                                     "explicitly enable standalone-window access.";
  // This generation shows the cleanup messages cut short.
  if (!in.allowConnection) out.cleanupMessage = "Cleanup is enforcing pause mode...";
  else if (in.bridgeState == kConnected)
    out.cleanupMessage = "Cleanup is active: tabs moved out of Corvane groups are no longer controllable...";
  else out.cleanupMessage = "Cleanup remains active during reconnects...";
  return out;
}

bool HasRuntimeHealthChecks(const base::Json& object) { return session::HasRuntimeHealthChecks(object); }

InitialStatus BuildInitialStatus() {
  // The same values as the first generation's map, laid out in this record's key order.
  base::Json m = session::BuildInitialStatus();
  // A value that is not a string, including a missing one, becomes an empty optional rather than
  // an error.
  auto optionalText = [](const base::Json& v) {
    return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
  };
  InitialStatus s;
  // The nested maps are moved out of m, which is not read again for these keys.
  s.bridge = std::move(m["bridge"]);
  s.session = std::move(m["session"]);
  s.checkedAt = optionalText(m["checkedAt"]);
  s.cloudTransport = optionalText(m["cloudTransport"]);
  s.settings = std::move(m["settings"]);
  s.control = std::move(m["control"]);
  s.actions = std::move(m["actions"]);
  // privacyNote stays empty unless the map holds a string there.
  if (m["privacyNote"].is_string()) s.privacyNote = m["privacyNote"].get<std::string>();
  return s;
}

// The default record: completed false and every time text empty.
OnboardingStatus handleBuildDefaultOnboarding() { return {}; }

OnboardingStatus handleNormalizeOnboarding(const base::JsonObject& body) {
  return NormalizeOnboardingStatus(body.value);
}

SetupEntryResult handleComputeSetupEntry(const SetupEntryInput& request) {
  return bridge::ComputeSetupEntryState(request);
}

ControlPanelResult handleComputeControlPanel(const ControlPanelInput& request) {
  return bridge::ComputeControlPanelState(request);
}

HealthChecksAnswer handleHasRuntimeHealthChecks(const base::JsonObject& body) {
  return {HasRuntimeHealthChecks(body.value)};
}

InitialStatus handleBuildInitialStatus() { return BuildInitialStatus(); }

}  // namespace corvane::bridge
