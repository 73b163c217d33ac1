#pragma once
// The utility computations behind the extension's popup and onboarding (failure classes, slot
// labels, settings, transport endpoints, runtime-helper target, token words) and the session
// summary card. All pure.
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvane::session {

bool IncludesAnyToken(std::string_view text, std::span<const std::string_view> tokens);
// "missing-manifest" or "native-messaging-registration-failed".
std::string ClassifyNativeMessagingFailure(std::string_view message);
bool IsUnrecoverableSharedSecretError(std::string_view message);
// Trimmed, inner white space collapsed to one blank; "Control" when empty.
std::string NormalizeControlGroupLabel(std::string_view label);

// The six extension settings, each the posted boolean or its default. posted is an object or null.
base::Json MergeSettings(const base::Json& posted);

// The trimmed url when it starts with one of the schemes followed by "//", else empty.
std::string NormalizeTransportURL(std::string_view url, std::span<const std::string_view> schemes);
// {"ok", "endpoints"} or {"ok": false, "error"}. posted is an object or null.
base::Json SanitizeCloudTransportEndpoints(const base::Json& posted);

struct RuntimeArtifactTarget {
  std::string OS;    // "windows" or "macos"
  std::string Arch;  // "arm64" or "x64"
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("os", &RuntimeArtifactTarget::OS),
                      base::Field("arch", &RuntimeArtifactTarget::Arch)};
  }
};
// Fails with the text for the user when the platform is neither Windows nor macOS.
base::Result<RuntimeArtifactTarget> ResolveRuntimeArtifactTarget(std::string_view platform,
                                                                 std::string_view architecture);

// "live_ping" -> "Live Ping"; an empty value gives the fallback, else "Unknown".
std::string HumanizeToken(std::string_view value, std::string_view fallback);

// The extension's connection to the bridge: "blocked", "connected", "connecting", "disconnected".
struct BridgeSummary {
  std::string state;
  std::string label;
  std::string detail;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("state", &BridgeSummary::state),
                      base::Field("label", &BridgeSummary::label),
                      base::Field("detail", &BridgeSummary::detail)};
  }
};

struct SessionSummaryInput {
  bool allowed = false;
  bool connected = false;
  bool connecting = false;
  bool configured = false;
  bool healthReachable = false;
  std::string healthCheckedAt;
  std::string healthError;
  static constexpr auto jsonFields() {
    using T = SessionSummaryInput;
    return std::tuple{base::Field("allowed", &T::allowed),
                      base::Field("connected", &T::connected),
                      base::Field("connecting", &T::connecting),
                      base::Field("configured", &T::configured),
                      base::Field("healthReachable", &T::healthReachable),
                      base::Field("healthCheckedAt", &T::healthCheckedAt),
                      base::Field("healthError", &T::healthError)};
  }
};

// States: "paused", "needs-setup", "refreshing", "pending", "unknown".
struct SessionSummaryOutput {
  std::string state;
  std::string tone;
  std::string title;
  std::string detail;
  std::string lastVerifiedAt;
  std::string reason;
  std::string meta;
  std::string source;
  static constexpr auto jsonFields() {
    using T = SessionSummaryOutput;
    return std::tuple{base::Field("state", &T::state),
                      base::Field("tone", &T::tone),
                      base::Field("title", &T::title),
                      base::Field("detail", &T::detail),
                      base::OmitEmpty("lastVerifiedAt", &T::lastVerifiedAt),
                      base::OmitEmpty("reason", &T::reason),
                      base::OmitEmpty("meta", &T::meta),
                      base::Field("source", &T::source)};
  }
};

SessionSummaryOutput BuildSessionSummary(const SessionSummaryInput& in);

}  // namespace corvane::session
