#pragma once
// The onboarding page's step cards and summaries, and the time label that every card uses.
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace corvane::session {

// Tones: "good", "warning", "muted", "danger".
struct StepCard {
  bool complete = false;
  std::string tone;
  std::string pill;
  std::string title;
  std::string detail;
  std::string meta;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("complete", &StepCard::complete), base::Field("tone", &StepCard::tone),
                      base::Field("pill", &StepCard::pill),         base::Field("title", &StepCard::title),
                      base::Field("detail", &StepCard::detail),     base::Field("meta", &StepCard::meta)};
  }
};

struct OnboardingStepsInput {
  base::JsonObject bridge;  // a bridge summary: "state" and "detail" are read
  std::string sessionState;
  std::string mcpValidatedAt;
  std::string mcpValidationMethod;
  std::string mcpValidationLastError;
  static constexpr auto jsonFields() {
    using T = OnboardingStepsInput;
    return std::tuple{base::Field("bridge", &T::bridge), base::Field("sessionState", &T::sessionState),
                      base::Field("mcpValidatedAt", &T::mcpValidatedAt),
                      base::Field("mcpValidationMethod", &T::mcpValidationMethod),
                      base::Field("mcpValidationLastError", &T::mcpValidationLastError)};
  }
};

struct OnboardingStepsOutput {
  StepCard runtime;
  StepCard bridge;
  StepCard mcp;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("runtime", &OnboardingStepsOutput::runtime),
                      base::Field("bridge", &OnboardingStepsOutput::bridge),
                      base::Field("mcp", &OnboardingStepsOutput::mcp)};
  }
};

struct ControlSummaryInput {
  base::JsonObject bridge;    // "state" is read
  base::JsonObject settings;  // "allowConnection" and "allowStandaloneWindows" are read
  bool onboardingCompleted = false;
  std::string completedAt;
  std::string lastOpenedAt;
  std::string mcpValidatedAt;
  static constexpr auto jsonFields() {
    using T = ControlSummaryInput;
    return std::tuple{base::Field("bridge", &T::bridge),
                      base::Field("settings", &T::settings),
                      base::Field("onboardingCompleted", &T::onboardingCompleted),
                      base::Field("completedAt", &T::completedAt),
                      base::Field("lastOpenedAt", &T::lastOpenedAt),
                      base::Field("mcpValidatedAt", &T::mcpValidatedAt)};
  }
};

struct ControlSummary {
  std::string tone;
  std::string pill;
  std::string detail;
  std::string meta;
  std::string scopePolicy;
  std::string cleanupPolicy;
  static constexpr auto jsonFields() {
    using T = ControlSummary;
    return std::tuple{base::Field("tone", &T::tone),
                      base::Field("pill", &T::pill),
                      base::Field("detail", &T::detail),
                      base::Field("meta", &T::meta),
                      base::OmitEmpty("scopePolicy", &T::scopePolicy),
                      base::OmitEmpty("cleanupPolicy", &T::cleanupPolicy)};
  }
};

// An RFC 3339 value as "Mar 5, 2025 4:07 PM" in the machine's local zone; a value that does not
// read comes back unchanged; an empty value gives the fallback, else "Not yet".
std::string FormatTimestampLabel(std::string_view value, std::string_view fallback);

StepCard buildRuntimeStep(std::string_view sessionState);
StepCard buildBridgeStep(const base::Json& bridge);  // an object, or null
StepCard buildMcpStep(std::string_view validatedAt, std::string_view method, std::string_view lastError);

OnboardingStepsOutput BuildOnboardingSteps(const OnboardingStepsInput& in);
ControlSummary BuildOnboardingControlSummary(const ControlSummaryInput& in);
ControlSummary BuildPermissionsControlSummary(const ControlSummaryInput& in);

}  // namespace corvane::session
