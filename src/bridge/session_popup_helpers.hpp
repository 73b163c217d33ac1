#pragma once
// The typed generation of the popup, onboarding and control-panel computations, served under
// "/api/popup/". Their texts and states match the "/api/session/" functions; what differs is the
// record shape, the key order and the time labels (kept in the offset the text carries).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.hpp"
#include "session/popup.hpp"

namespace corvane::bridge {

// The extension's own onboarding record; times are the RFC 3339 texts the extension wrote.
struct OnboardingStatus {
  bool completed = false;
  std::string firstOpenedAt;
  std::string lastOpenedAt;
  std::string mcpValidatedAt;
  std::string mcpValidationMethod;
  std::string mcpValidationLastError;
  std::string completedAt;
  std::string updatedAt;

  static constexpr auto jsonFields() {
    return std::tuple{base::Field("completed", &OnboardingStatus::completed),
                      base::Field("firstOpenedAt", &OnboardingStatus::firstOpenedAt),
                      base::Field("lastOpenedAt", &OnboardingStatus::lastOpenedAt),
                      base::Field("mcpValidatedAt", &OnboardingStatus::mcpValidatedAt),
                      base::Field("mcpValidationMethod", &OnboardingStatus::mcpValidationMethod),
                      base::Field("mcpValidationLastError", &OnboardingStatus::mcpValidationLastError),
                      base::Field("completedAt", &OnboardingStatus::completedAt),
                      base::Field("updatedAt", &OnboardingStatus::updatedAt)};
  }
};

// object: the posted value, null when absent. Its "onboarding" object is used when it has one;
// keys match fields exactly, else ignoring case; a wrongly typed value leaves its field empty.
OnboardingStatus NormalizeOnboardingStatus(const base::Json& object);

// "Mar 5, 2025 4:07 PM" in the offset the RFC 3339 text carries; text that does not read comes back
// unchanged; an empty value gives the fallback, or "Not yet".
std::string FormatTimestampLabel(std::string_view value, std::string_view fallback);

// The onboarding milestones line, joined by " · ".
std::string BuildMilestones(std::string_view firstOpenedAt, std::string_view mcpValidatedAt,
                            std::string_view completedAt);

// The setup entry card takes and gives the first generation's records: same keys, same order.
using SetupEntryInput = session::SetupEntryInput;
using SetupEntryResult = session::SetupEntryState;

SetupEntryResult ComputeSetupEntryState(const SetupEntryInput& in);

// The control panel takes the same posted keys, and answers with a record of its own.
using ControlPanelInput = session::ControlPanelInput;

struct ControlPanelResult {
  std::string pill;
  std::string tone;
  std::string detail;
  std::string metaSummary;
  std::string masterPower;
  std::string standalonePolicy;
  std::string cleanupMessage;

  static constexpr auto jsonFields() {
    return std::tuple{base::Field("pill", &ControlPanelResult::pill),
                      base::Field("tone", &ControlPanelResult::tone),
                      base::Field("detail", &ControlPanelResult::detail),
                      base::Field("metaSummary", &ControlPanelResult::metaSummary),
                      base::Field("masterPower", &ControlPanelResult::masterPower),
                      base::Field("standalonePolicy", &ControlPanelResult::standalonePolicy),
                      base::Field("cleanupMessage", &ControlPanelResult::cleanupMessage)};
  }
};

ControlPanelResult ComputeControlPanelState(const ControlPanelInput& in);

// True when settings.allowConnection and actions.canOpenControlTab are the JSON boolean true and
// bridge.state is the text "connected"; object is null when absent.
bool HasRuntimeHealthChecks(const base::Json& object);

// What the popup shows before its first checks answer. The nested objects are maps.
struct InitialStatus {
  base::Json bridge;
  base::Json session;
  std::optional<std::string> checkedAt;
  std::optional<std::string> cloudTransport;
  base::Json settings;
  base::Json control;
  base::Json actions;
  std::string privacyNote;

  static constexpr auto jsonFields() {
    return std::tuple{base::Field("bridge", &InitialStatus::bridge),
                      base::Field("session", &InitialStatus::session),
                      base::Field("checkedAt", &InitialStatus::checkedAt),
                      base::Field("cloudTransport", &InitialStatus::cloudTransport),
                      base::Field("settings", &InitialStatus::settings),
                      base::Field("control", &InitialStatus::control),
                      base::Field("actions", &InitialStatus::actions),
                      base::Field("privacyNote", &InitialStatus::privacyNote)};
  }
};

InitialStatus BuildInitialStatus();

struct HealthChecksAnswer {
  bool healthy = false;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("healthy", &HealthChecksAnswer::healthy)};
  }
};

// "/api/popup/" handlers.
OnboardingStatus handleBuildDefaultOnboarding();
OnboardingStatus handleNormalizeOnboarding(const base::JsonObject& body);
SetupEntryResult handleComputeSetupEntry(const SetupEntryInput& request);
ControlPanelResult handleComputeControlPanel(const ControlPanelInput& request);
HealthChecksAnswer handleHasRuntimeHealthChecks(const base::JsonObject& body);
InitialStatus handleBuildInitialStatus();

}  // namespace corvane::bridge
