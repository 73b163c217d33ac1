/*
 * Declares the popup's input and output records and the functions that turn each input into card
 * text. Each record lists its JSON field names through jsonFields, so base's encoder and decoder
 * can map it. The setup entry and control panel functions take their input record whole. The
 * session meta function takes two strings directly, and SessionMetaInput carries those strings in
 * JSON form. buildMilestones is exposed with a replaceable label function, and
 * ComputeSetupEntryState calls it with the default.
 */
#pragma once
// The toolbar popup's cards: the setup entry card with its milestones line, the control panel card
// and the session card's meta line.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace corvane::session {

// ComputeSetupEntryState tests connectionAllowed first, then sessionState, then the two ready
// flags, then bridgeState. The three timestamps only feed the milestones line.
struct SetupEntryInput {
  std::string bridgeState;   // only "connected" is tested
  std::string sessionState;  // only "needs-setup" is tested
  // False by default, which selects the paused row.
  bool connectionAllowed = false;
  bool mcpReady = false;
  bool runtimeReady = false;
  std::string firstOpenedAt;
  std::string mcpValidatedAt;
  std::string completedAt;
  static constexpr auto jsonFields() {
    using T = SetupEntryInput;
    return std::tuple{base::Field("bridgeState", &T::bridgeState),
                      base::Field("sessionState", &T::sessionState),
                      base::Field("connectionAllowed", &T::connectionAllowed),
                      base::Field("mcpReady", &T::mcpReady),
                      base::Field("runtimeReady", &T::runtimeReady),
                      base::Field("firstOpenedAt", &T::firstOpenedAt),
                      base::Field("mcpValidatedAt", &T::mcpValidatedAt),
                      base::Field("completedAt", &T::completedAt)};
  }
};

// Seven texts come from the one fixed row picked for the input's case. milestones is the only
// field that varies with the timestamps.
struct SetupEntryState {
  std::string entryState;
  std::string entryTone;
  std::string entryPill;
  std::string entryTitle;
  std::string entryDetail;
  std::string primaryLabel;
  std::string secondaryLabel;
  std::string milestones;
  static constexpr auto jsonFields() {
    using T = SetupEntryState;
    return std::tuple{
        base::Field("entryState", &T::entryState),         base::Field("entryTone", &T::entryTone),
        base::Field("entryPill", &T::entryPill),           base::Field("entryTitle", &T::entryTitle),
        base::Field("entryDetail", &T::entryDetail),       base::Field("primaryLabel", &T::primaryLabel),
        base::Field("secondaryLabel", &T::secondaryLabel), base::Field("milestones", &T::milestones)};
  }
};

// Every field of the result is non-empty. All row texts are set, and the milestones line falls
// back to a fixed sentence when no timestamp is given.
SetupEntryState ComputeSetupEntryState(const SetupEntryInput& in);
// "First opened …", "MCP verified …", "Completed …" for the values given, joined by " · ", each
// time written by the label function (the local-zone one unless another is given).
using TimeLabelFn = std::string (*)(std::string_view value, std::string_view fallback);
// Skips each empty value. With all three empty, the result is a fixed sentence saying none are
// recorded.
std::string buildMilestones(std::string_view firstOpenedAt, std::string_view mcpValidatedAt,
                            std::string_view completedAt, TimeLabelFn label = nullptr);

// The four counts are only formatted into metaSummary and never compared. allowConnection and
// bridgeState decide every other text.
struct ControlPanelInput {
  std::string bridgeState;  // only "connected" is tested
  // False by default, which selects the paused texts.
  bool allowConnection = false;
  bool allowStandaloneWindows = false;
  std::int64_t controlledTabs = 0;
  std::int64_t controlledWindows = 0;
  std::int64_t controlGroups = 0;
  std::int64_t controlTabs = 0;
  static constexpr auto jsonFields() {
    using T = ControlPanelInput;
    return std::tuple{base::Field("bridgeState", &T::bridgeState),
                      base::Field("allowConnection", &T::allowConnection),
                      base::Field("allowStandaloneWindows", &T::allowStandaloneWindows),
                      base::Field("controlledTabs", &T::controlledTabs),
                      base::Field("controlledWindows", &T::controlledWindows),
                      base::Field("controlGroups", &T::controlGroups),
                      base::Field("controlTabs", &T::controlTabs)};
  }
};

// Every field is set on each call. detail includes the standalone-window sentence only when the
// connection is allowed.
struct ControlPanelState {
  std::string pill;
  std::string tone;
  std::string detail;
  std::string metaSummary;
  std::string cleanupMessage;
  std::string masterPower;
  static constexpr auto jsonFields() {
    using T = ControlPanelState;
    return std::tuple{base::Field("pill", &T::pill),
                      base::Field("tone", &T::tone),
                      base::Field("detail", &T::detail),
                      base::Field("metaSummary", &T::metaSummary),
                      base::Field("cleanupMessage", &T::cleanupMessage),
                      base::Field("masterPower", &T::masterPower)};
  }
};

// allowConnection and whether the bridge is connected pick one of three states, paused, live or
// waiting, and each state has its own pill, tone and cleanup message.
ControlPanelState ComputeControlPanelState(const ControlPanelInput& in);

// Carries the two arguments of ComputeSessionMeta in JSON form; meta takes precedence over
// lastVerifiedAt.
struct SessionMetaInput {
  std::string meta;
  std::string lastVerifiedAt;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("meta", &SessionMetaInput::meta),
                      base::Field("lastVerifiedAt", &SessionMetaInput::lastVerifiedAt)};
  }
};

std::string ComputeSessionMeta(std::string_view meta, std::string_view lastVerifiedAt);

}  // namespace corvane::session
