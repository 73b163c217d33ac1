/*
 * Declares the request and answer records of the "/api/session/" routes and their handler
 * functions. Each record lists its JSON keys in jsonFields(), a tuple that pairs each key text
 * with a member pointer; the key text, not the member name, is what appears in JSON. Routes that
 * take free-form JSON receive base::JsonObject and answer with base::Json, while the typed routes
 * exchange these records.
 */
#pragma once
// The "/api/session/" endpoints: the first generation of the popup, onboarding and control-panel
// cards and the extension's utility computations. Stateless.
#include <optional>
#include <string>

#include "base/json.hpp"
#include "bridge/http.hpp"
#include "session/health.hpp"
#include "session/onboarding.hpp"
#include "session/popup.hpp"

namespace corvane::bridge {

// The error text the extension reports; both answer fields are derived from this text alone.
struct ClassifyNativeFailureRequest {
  std::string errorMessage;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("errorMessage", &ClassifyNativeFailureRequest::errorMessage)};
  }
};
struct ClassifyNativeFailureAnswer {
  // The classification's result code. The unrecoverable flag below is computed by a separate
  // shared-secret check, not from this code.
  std::string code;
  bool unrecoverable = false;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("code", &ClassifyNativeFailureAnswer::code),
                      base::Field("unrecoverable", &ClassifyNativeFailureAnswer::unrecoverable)};
  }
};

// One record serves all four slot-key actions, and each action reads only its own fields: resolve
// reads ownerKey then sessionId, denormalize reads key, controlBaseLabel reads slotName and
// normalizeGroupLabel reads value.
struct SlotKeyRequest {
  std::string action;
  std::string ownerKey;
  std::string sessionId;
  std::string key;
  std::string slotName;
  std::string value;
  static constexpr auto jsonFields() {
    using T = SlotKeyRequest;
    return std::tuple{base::Field("action", &T::action),       base::Field("ownerKey", &T::ownerKey),
                      base::Field("sessionId", &T::sessionId), base::Field("key", &T::key),
                      base::Field("slotName", &T::slotName),   base::Field("value", &T::value)};
  }
};

// platform and architecture select the target; baseUrl is only prefixed to the anchor and is not
// checked.
struct RuntimeArtifactRequest {
  std::string platform;
  std::string architecture;
  std::string baseUrl;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("platform", &RuntimeArtifactRequest::platform),
                      base::Field("architecture", &RuntimeArtifactRequest::architecture),
                      base::Field("baseUrl", &RuntimeArtifactRequest::baseUrl)};
  }
};
// {"target", "url"} or {"error"}: the url always holds the anchor, so it is empty only on failure.
struct RuntimeArtifactAnswer {
  // Set only on success; OmitEmpty keeps an unset target out of the answer.
  std::optional<session::RuntimeArtifactTarget> target;
  std::string url;
  std::string error;
  static constexpr auto jsonFields() {
    return std::tuple{base::OmitEmpty("target", &RuntimeArtifactAnswer::target),
                      base::OmitEmpty("url", &RuntimeArtifactAnswer::url),
                      base::OmitEmpty("error", &RuntimeArtifactAnswer::error)};
  }
};

// Both fields are passed unchanged to the session humanizer.
struct HumanizeTokenRequest {
  std::string value;
  std::string fallback;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("value", &HumanizeTokenRequest::value),
                      base::Field("fallback", &HumanizeTokenRequest::fallback)};
  }
};
struct HumanizeTokenAnswer {
  std::string result;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("result", &HumanizeTokenAnswer::result)};
  }
};

struct IndicatorCSSAnswer {
  // The embedded indicator stylesheet, copied whole.
  std::string css;
  static constexpr auto jsonFields() { return std::tuple{base::Field("css", &IndicatorCSSAnswer::css)}; }
};

// The four connection flags, which default to false. handleBridgeSummary reads them in the order
// allowed, connected, healthReachable, connecting, so an earlier flag decides over a later one.
struct BridgeSummaryRequest {
  bool allowed = false;
  bool connected = false;
  bool connecting = false;
  bool healthReachable = false;
  static constexpr auto jsonFields() {
    using T = BridgeSummaryRequest;
    return std::tuple{base::Field("allowed", &T::allowed), base::Field("connected", &T::connected),
                      base::Field("connecting", &T::connecting),
                      base::Field("healthReachable", &T::healthReachable)};
  }
};

struct SessionMetaAnswer {
  std::string meta;
  static constexpr auto jsonFields() { return std::tuple{base::Field("meta", &SessionMetaAnswer::meta)}; }
};
// The same health-check boolean that the "/api/popup/" route answers under "healthy".
struct HasRuntimeHealthAnswer {
  bool ready = false;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("ready", &HasRuntimeHealthAnswer::ready)};
  }
};

// Utilities.
IndicatorCSSAnswer handleIndicatorCSS();
ClassifyNativeFailureAnswer handleClassifyNativeFailure(const ClassifyNativeFailureRequest& req);
Response handleSlotKey(const SlotKeyRequest& req);  // 400 for an unknown action
base::Json handleMergeSettings(const base::JsonObject& req);
base::Json handleTransportValidation(const base::JsonObject& req);
RuntimeArtifactAnswer handleRuntimeArtifact(const RuntimeArtifactRequest& req);
HumanizeTokenAnswer handleHumanizeToken(const HumanizeTokenRequest& req);

// Onboarding.
session::OnboardingStepsOutput handleOnboardingSteps(const session::OnboardingStepsInput& req);
session::ControlSummary handleOnboardingSummary(const session::ControlSummaryInput& req);
session::ControlSummary handlePermissionsSummary(const session::ControlSummaryInput& req);
// Answers with the three onboarding time keys plus any other keys of the chosen object.
base::Json handleNormalizeOnboardingStatus(const base::JsonObject& req);

// Setup entry and control panel.
session::SetupEntryState handleSetupEntryState(const session::SetupEntryInput& req);
session::ControlPanelState handleControlPanelState(const session::ControlPanelInput& req);

// Connection and session status.
session::BridgeSummary handleBridgeSummary(const BridgeSummaryRequest& req);
session::SessionSummaryOutput handleBuildSessionSummary(const session::SessionSummaryInput& req);
SessionMetaAnswer handleSessionMeta(const session::SessionMetaInput& req);
base::Json handleSummarizeRepair(const base::JsonObject& req);
HasRuntimeHealthAnswer handleHasRuntimeHealth(const base::JsonObject& req);
// Takes no request and answers with the popup's starting status map.
base::Json handleInitialStatus();

}  // namespace corvane::bridge
