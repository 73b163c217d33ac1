/*
 * Table tests for the session health helpers. They cover how native messaging failure texts are
 * classified and flagged, and how control group labels, settings and cloud transport endpoints are
 * cleaned. They also cover how a platform and architecture pick a runtime artifact, how tokens
 * become title text, and which row of the session summary wins. Each table runs its cases in a
 * loop under SCOPED_TRACE, so a failure names its case, and no state is shared between tests.
 */
#include "session/health.hpp"

#include <gtest/gtest.h>

namespace corvane::session {
namespace {

TEST(NativeFailure, ClassifiesAndFlagsSecretTrouble) {
  struct Case {
    std::string_view name, message, code;
    bool unrecoverable;
  };
  // Matching ignores surrounding blanks and letter case, as the capitalized not-found text shows.
  // Any text that is not a not-found message falls to the registration-failed code, even an empty
  // one. Among these cases, only the HMAC and pairing secret texts are flagged unrecoverable.
  const Case cases[] = {
      {"missing host", "Specified native messaging host not found.", "missing-manifest", false},
      {"blanks and capitals", "  NATIVE MESSAGING HOST NOT FOUND ", "missing-manifest", false},
      {"forbidden access", "Access to the specified native messaging host is forbidden.",
       "native-messaging-registration-failed", false},
      {"empty", "", "native-messaging-registration-failed", false},
      {"hmac in capitals", "HMAC signature mismatch", "native-messaging-registration-failed", true},
      {"pairing secret", "pairing secret rejected", "native-messaging-registration-failed", true},
      {"blanks only", "   ", "native-messaging-registration-failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassifyNativeMessagingFailure(c.message), c.code);
    EXPECT_EQ(IsUnrecoverableSharedSecretError(c.message), c.unrecoverable);
  }
}

TEST(ControlGroupLabel, TrimsAndCollapsesWhiteSpace) {
  struct Case {
    std::string_view in, want;
  };
  // Tabs and the no-break space U+00A0 count as white space and collapse to one blank, and a label
  // that is empty after trimming becomes "Control".
  const Case cases[] = {{"  research   tabs ", "research tabs"},
                        {"", "Control"},
                        {" \t\n", "Control"},
                        {"a\tb\u00a0c", "a b c"},
                        {"single", "single"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeControlGroupLabel(c.in), c.want);
  }
}

TEST(MergeSettings, TakesOnlyBooleansOfTheSixKeys) {
  const base::Json defaults = {{"allowConnection", true},
                               {"playSounds", true},
                               {"showOverlay", true},
                               {"keepControlTabOpen", true},
                               {"allowStandaloneWindows", false},
                               {"preserveTabsOnCleanup", false}};
  EXPECT_EQ(MergeSettings(nullptr), defaults);
  EXPECT_EQ(MergeSettings(base::Json::object()), defaults);

  // Only real booleans replace a default. The text "false", the number 0 and null are ignored, so
  // playSounds, allowConnection and keepControlTabOpen keep their defaults, and the unknown key
  // extra never reaches the result.
  base::Json posted = {{"playSounds", "false"},          {"showOverlay", false},
                       {"allowStandaloneWindows", true}, {"allowConnection", 0},
                       {"keepControlTabOpen", nullptr},  {"extra", true}};
  base::Json want = defaults;
  want["showOverlay"] = false;
  want["allowStandaloneWindows"] = true;
  EXPECT_EQ(MergeSettings(posted), want);
}

TEST(TransportEndpoints, AllFourMustPass) {
  // Blanks and a trailing newline around each URL are trimmed, both for the check and in the
  // returned endpoints.
  const base::Json good = {{"bridgeWsUrl", " ws://127.0.0.1:9224 "},
                           {"bridgeHealthUrl", "http://127.0.0.1:9225/"},
                           {"mcpSseUrl", "https://h.test/sse"},
                           {"mcpMessagesUrl", "http://h.test/messages\n"}};
  base::Json out = SanitizeCloudTransportEndpoints(good);
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["endpoints"], (base::Json{{"bridgeWsUrl", "ws://127.0.0.1:9224"},
                                          {"bridgeHealthUrl", "http://127.0.0.1:9225/"},
                                          {"mcpSseUrl", "https://h.test/sse"},
                                          {"mcpMessagesUrl", "http://h.test/messages"}}));

  const std::string invalid =
      "Cloud transport endpoints must include valid ws/wss and http/https URLs for bridgeWsUrl, "
      "bridgeHealthUrl, "
      "mcpSseUrl, and mcpMessagesUrl.";
  struct Case {
    std::string_view name, key;
    base::Json value;
  };
  // Each bad value gives the same error text. The scheme must be lowercase and fit its key (ws or
  // wss for bridgeWsUrl, http or https for the other three), it must be followed by slashes, and
  // the value must be a non-blank string.
  const Case cases[] = {
      {"scheme in capitals", "bridgeWsUrl", "WS://127.0.0.1:9224"},
      {"http where ws is needed", "bridgeWsUrl", "http://127.0.0.1:9224"},
      {"ws where http is needed", "mcpSseUrl", "wss://h.test/sse"},
      {"no slashes", "bridgeHealthUrl", "http:h.test"},
      {"not a text", "mcpMessagesUrl", 5},
      {"blank", "mcpSseUrl", "  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Json bad = good;
    bad[std::string(c.key)] = c.value;
    EXPECT_EQ(SanitizeCloudTransportEndpoints(bad), (base::Json{{"ok", false}, {"error", invalid}}));
  }
  base::Json missing = good;
  missing.erase("mcpSseUrl");
  EXPECT_EQ(SanitizeCloudTransportEndpoints(missing)["error"], invalid);
  // A payload that is not an object fails earlier, with its own message instead of the endpoint
  // one.
  EXPECT_EQ(SanitizeCloudTransportEndpoints(nullptr),
            (base::Json{{"ok", false}, {"error", "Cloud transport endpoints payload must be an object."}}));
}

TEST(RuntimeArtifactTarget, PlatformAndArchitecture) {
  struct Case {
    std::string_view platform, arch, os, wantArch;
  };
  // ARM64 and aarch64 become arm64, while x86_64 and an empty value become x64; Darwin, MacIntel
  // and Mac OS X all count as macOS.
  const Case cases[] = {
      {"Darwin", "ARM64", "macos", "arm64"}, {"Win32", "x86_64", "windows", "x64"},
      {"MacIntel", "", "macos", "x64"},      {"Mac OS X", "aarch64", "macos", "arm64"},
      {"darwin-win", "x64", "macos", "x64"},  // darwin is tested before win
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    auto t = ResolveRuntimeArtifactTarget(c.platform, c.arch);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->OS, c.os);
    EXPECT_EQ(t->Arch, c.wantArch);
  }
  // A Linux platform string is refused with an error rather than given a guessed target.
  auto linux = ResolveRuntimeArtifactTarget("Linux x86_64", "x64");
  ASSERT_FALSE(linux);
  EXPECT_EQ(linux.error().message(),
            "Runtime helper install supports only Windows and macOS in this rollout wave.");
}

TEST(HumanizeToken, SplitsOnDashUnderscoreAndBlank) {
  struct Case {
    std::string_view value, fallback, want;
  };
  // The fallback is used only when the value is blank, and then returned as given; an empty
  // fallback gives Unknown. Dashes alone are not blank, so they yield an empty string. Tabs do not
  // split words, and only each word's first letter changes case, accented letters included.
  const Case cases[] = {
      {"missing-manifest", "", "Missing Manifest"},
      {"live_ping", "", "Live Ping"},
      {"   ", "Fallback ", "Fallback "},
      {"   ", "", "Unknown"},
      {"--", "x", ""},
      {"a\tb", "", "A\tb"},
      {"  one--two  three_ ", "", "One Two Three"},
      {"kEEP rest", "", "KEEP Rest"},
      {"\u00e9t\u00e9-\u00fcber", "", "\u00c9t\u00e9 \u00dcber"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(HumanizeToken(c.value, c.fallback), c.want);
  }
}

TEST(SessionSummary, FirstMatchingRow) {
  struct Case {
    std::string_view name;
    SessionSummaryInput in;
    std::string_view state, title, reason, source;
    bool hasTime;
  };
  // Every row gets the same health time and error, so each case shows whether its row copies them
  // into lastVerifiedAt and reason.
  auto input = [](bool allowed, bool configured, bool connected, bool connecting, bool reachable) {
    SessionSummaryInput in;
    in.allowed = allowed;
    in.configured = configured;
    in.connected = connected;
    in.connecting = connecting;
    in.healthReachable = reachable;
    in.healthCheckedAt = "2025-03-05T16:07:09Z";
    in.healthError = "timeout";
    return in;
  };
  // Rows are tried in order. allowed false gives paused before anything else, configured false
  // gives needs-setup with no time, and connecting beats connected. The health error becomes the
  // reason only when the bridge is disconnected or health is unreachable.
  const Case cases[] = {
      {"paused", input(false, true, true, false, true), "paused", "Control Paused", "connection-blocked",
       "extension-settings", true},
      {"configured false wins over connected", input(true, false, true, false, true), "needs-setup",
       "Needs Setup", "needs-setup", "extension-config", false},
      {"connecting", input(true, true, true, true, true), "refreshing", "Refreshing", "", "bridge-reconnect",
       true},
      {"connected and reachable", input(true, true, true, false, true), "pending", "Session Signal Pending",
       "", "bridge-health-pending", true},
      {"connected, health unreachable", input(true, true, true, false, false), "pending",
       "Health Signal Unavailable", "timeout", "bridge-health-unreachable", true},
      {"reachable only", input(true, true, false, false, true), "unknown", "Bridge Disconnected", "timeout",
       "bridge-health", true},
      {"nothing", input(true, true, false, false, false), "unknown", "Bridge Offline", "timeout",
       "bridge-health", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = BuildSessionSummary(c.in);
    EXPECT_EQ(out.state, c.state);
    EXPECT_EQ(out.title, c.title);
    EXPECT_EQ(out.reason, c.reason);
    EXPECT_EQ(out.source, c.source);
    EXPECT_EQ(out.lastVerifiedAt, c.hasTime ? "2025-03-05T16:07:09Z" : "");
    EXPECT_FALSE(out.detail.empty());
  }
}

TEST(SessionSummary, EmptyInputOmitsEmptyKeys) {
  // A default input is not allowed, so it lands on the paused row; its empty lastVerifiedAt is
  // left out of the encoded JSON rather than written as an empty string.
  auto text = base::Encode(BuildSessionSummary({}));
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"state":"paused","tone":"muted","title":"Control Paused","detail":"Corvane is paused locally. Turn the connection back on to resume automation.",)"
      R"("reason":"connection-blocked","meta":"The local bridge may still be running, but this extension will not attach while connection is paused.","source":"extension-settings"})");
}

}  // namespace
}  // namespace corvane::session
