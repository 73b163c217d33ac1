/*
 * Table tests for the onboarding helpers that turn runtime, bridge and MCP state and stored
 * timestamps into step cards and control summaries. Each card carries a title, pill, tone, detail,
 * meta and completion flag. Timestamp labels are rendered in the process's local zone, so tests
 * that show times first set a zone with UseZone and skip when it cannot be set. The timestamp
 * rules tested first recur inside the MCP and onboarding summary texts.
 */
#include "session/onboarding.hpp"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>
#include "support/portable.hpp"

namespace corvane::session {
namespace {

// The labels are in the machine's zone: each test names the zone it expects.
using corvane::test::UseZone;

TEST(TimestampLabel, LocalZoneAndFallbacks) {
  struct Case {
    const char* zone;
    std::string_view value, fallback, want;
  };
  // Times are converted into the zone that was set. 16:07:09.5+02:00 is 14:07 UTC, so it shows
  // 2:07 PM under UTC0 and 11:07 AM under the POSIX zone <-03>3, three hours behind UTC. Under
  // <+0530>-5:30, 23:40Z becomes 5:10 AM the next day, rolling the year. Seconds and fractions are
  // dropped, and midnight and noon show as 12 AM and 12 PM.
  const Case cases[] = {
      {"UTC0", "2025-03-05T16:07:09Z", "", "Mar 5, 2025 4:07 PM"},
      {"UTC0", "2025-03-05T16:07:09.5+02:00", "", "Mar 5, 2025 2:07 PM"},
      {"<-03>3", "2025-03-05T16:07:09.5+02:00", "", "Mar 5, 2025 11:07 AM"},
      {"<+0530>-5:30", "2025-12-31T23:40:00Z", "", "Jan 1, 2026 5:10 AM"},
      {"UTC0", "2025-01-01T00:05:00Z", "", "Jan 1, 2025 12:05 AM"},
      {"UTC0", "2025-01-01T12:00:59Z", "", "Jan 1, 2025 12:00 PM"},
      {"UTC0", "yesterday", "x", "yesterday"},
      {"UTC0", "2025-03-05T16:07:09", "", "2025-03-05T16:07:09"},  // no zone: not RFC 3339
      {"UTC0", "  ", "x", "  "},
      {"UTC0", "", "unknown", "unknown"},
      {"UTC0", "", "", "Not yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::string(c.value));
    // A zone the machine cannot set skips its case rather than failing it.
    if (!UseZone(c.zone)) continue;
    // A value that does not parse is returned as it stands, even when blank; the fallback is used
    // only for an empty value, and an empty fallback gives Not yet.
    EXPECT_EQ(FormatTimestampLabel(c.value, c.fallback), c.want);
  }
  // Puts the zone back to UTC0 so the last case's zone does not leak into later tests.
  UseZone("UTC0");
}

TEST(RuntimeStep, InstalledStatesAreExact) {
  struct Case {
    std::string_view state, title, pill, meta;
    bool complete;
  };
  // Only the exact lowercase states pending and active count as installed; Active in capitals does
  // not. The pill shows the state with its first letter raised, an empty state shows Unknown, and
  // needs-setup has its own setup card.
  const Case cases[] = {
      {"pending", "Runtime Install Detected", "Installed", "Session state: Pending.", true},
      {"active", "Runtime Install Detected", "Installed", "Session state: Active.", true},
      {"Active", "Runtime Detection Pending", "Active",
       "If this stays pending, check Corvane setup and bridge startup.", false},
      {"", "Runtime Detection Pending", "Unknown",
       "If this stays pending, check Corvane setup and bridge startup.", false},
      {"needs-setup", "Runtime Setup Required", "Missing",
       "First-run setup is extension-owned and handles local bridge plus native messaging registration.",
       false},
      {"paused", "Runtime Detection Pending", "Paused",
       "If this stays pending, check Corvane setup and bridge startup.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    auto card = buildRuntimeStep(c.state);
    EXPECT_EQ(card.title, c.title);
    EXPECT_EQ(card.pill, c.pill);
    EXPECT_EQ(card.meta, c.meta);
    EXPECT_EQ(card.complete, c.complete);
  }
}

TEST(BridgeStep, StateAndOwnDetail) {
  struct Case {
    std::string_view name;
    base::Json bridge;
    std::string_view title, detail;
  };
  // The bridge's own detail replaces the default text only when it is non-empty. The state must be
  // exactly a string naming it: a number, a missing object or a leading blank all fall back to the
  // offline card.
  const Case cases[] = {
      {"connected, empty detail",
       {{"state", "connected"}, {"detail", ""}},
       "Bridge Connected",
       "Corvane extension is attached to the local bridge."},
      {"own detail",
       {{"state", "connecting"}, {"detail", "Trying port 9224."}},
       "Bridge Connecting",
       "Trying port 9224."},
      {"blocked",
       {{"state", "blocked"}},
       "Bridge Paused by Local Settings",
       "Corvane power is paused in extension settings."},
      {"state is a number", {{"state", 1}}, "Bridge Offline", "Local bridge is not connected yet."},
      {"no object", nullptr, "Bridge Offline", "Local bridge is not connected yet."},
      {"leading blank", {{"state", " connected"}}, "Bridge Offline", "Local bridge is not connected yet."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto card = buildBridgeStep(c.bridge);
    EXPECT_EQ(card.title, c.title);
    EXPECT_EQ(card.detail, c.detail);
    EXPECT_EQ(card.complete, c.title == "Bridge Connected");
  }
}

TEST(McpStep, ValidationBeatsFailure) {
  if (!UseZone("UTC0")) return;
  struct Case {
    std::string_view name, at, method, error, pill, detail, meta;
  };
  // The method is trimmed and compared without case, so a stored time with live-ping is verified,
  // and a time that is not RFC 3339 is shown raw. With another method, a stored time wins over any
  // error and gives the legacy Recheck card. Without a time, a trimmed non-blank error gives
  // Retry, and a blank one leaves the pending card.
  const Case cases[] = {
      {"live ping, blanks and capitals", "2025-03-05T16:07:09Z", "  Live-Ping ", "", "Verified",
       "Live ping passed at Mar 5, 2025 4:07 PM.", "You can now run Corvane MCP tools from your AI client."},
      {"time not RFC 3339", "yesterday", "live-ping", "", "Verified", "Live ping passed at yesterday.",
       "You can now run Corvane MCP tools from your AI client."},
      {"legacy marker with an error", " 2025-03-05T16:07:09Z ", "manual", "boom", "Recheck",
       "Legacy MCP verification detected. Run Validate MCP Connection to confirm a live local bridge check.",
       "Previous marker: Mar 5, 2025 4:07 PM."},
      {"failure", "", "live-ping", "  ping timed out\n", "Retry", "ping timed out",
       "Fix local bridge health, then run Validate MCP Connection again."},
      {"white-space error", "", "", " \t ", "Pending",
       "Run Validate MCP Connection to execute a live MCP ping through the local bridge.",
       "This verifies /sse and /messages with a real tool call before marking ready."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto card = buildMcpStep(c.at, c.method, c.error);
    EXPECT_EQ(card.pill, c.pill);
    EXPECT_EQ(card.detail, c.detail);
    EXPECT_EQ(card.meta, c.meta);
    EXPECT_EQ(card.complete, c.pill == "Verified");
  }
}

TEST(OnboardingSummary, Rows) {
  if (!UseZone("UTC0")) return;
  struct Case {
    std::string_view name;
    bool completed;
    std::string_view completedAt, lastOpenedAt, validatedAt, pill, detail, meta;
  };
  // Complete needs the completed flag plus a non-empty completedAt, even a blank one, which is
  // then shown raw. The meta names the validation time when there is one, else the last-opened
  // time, else a fixed hint.
  const Case cases[] = {
      {"complete", true, "2025-03-05T16:07:09Z", "", "", "Complete",
       "Onboarding is complete for this extension profile. Finished Mar 5, 2025 4:07 PM.",
       "Open onboarding again only if you need to re-run setup checks."},
      {"complete with validation", true, "  ", "", "bad", "Complete",
       "Onboarding is complete for this extension profile. Finished   .",
       "Live MCP validation last passed bad."},
      {"completed without a time", true, "", "", "2025-03-05T16:07:09Z", "Finish",
       "Core setup is present, but onboarding still needs final confirmation in the onboarding route.",
       "Live MCP validation passed Mar 5, 2025 4:07 PM."},
      {"not completed, opened", false, "2025-03-05T16:07:09Z", "2025-03-05T16:07:09Z", "", "MCP Check",
       "Run the final live MCP validation in onboarding before treating this profile as ready.",
       "Onboarding last opened Mar 5, 2025 4:07 PM."},
      {"nothing", false, "", "", "", "MCP Check",
       "Run the final live MCP validation in onboarding before treating this profile as ready.",
       "Open onboarding to finish the last setup step."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControlSummaryInput in;
    in.onboardingCompleted = c.completed;
    in.completedAt = c.completedAt;
    in.lastOpenedAt = c.lastOpenedAt;
    in.mcpValidatedAt = c.validatedAt;
    auto out = BuildOnboardingControlSummary(in);
    EXPECT_EQ(out.pill, c.pill);
    EXPECT_EQ(out.tone, c.pill == "Complete" ? "good" : "warning");
    EXPECT_EQ(out.detail, c.detail);
    EXPECT_EQ(out.meta, c.meta);
    // This summary leaves both policy texts empty; only the permissions summary fills them.
    EXPECT_TRUE(out.scopePolicy.empty() && out.cleanupPolicy.empty());
  }
}

TEST(PermissionsSummary, SettingsAndBridge) {
  const std::string grouped =
      "Only tabs inside Corvane control groups are controllable. Standalone popup/app windows stay blocked "
      "unless enabled in the popup.";
  const std::string optIn =
      "Standalone popup/app windows are opt-in. Grouped-tab scope remains the default Corvane control "
      "boundary.";
  const std::string reconnecting =
      "Cleanup remains active during reconnects, pruning stale control tabs and overlays when tracked "
      "windows or groups disappear.";
  struct Case {
    std::string_view name;
    base::Json settings, bridge;
    std::string_view tone, pill;
    std::string scopePolicy, cleanupPolicy;  // whole texts: a word changed anywhere must show
  };
  // allowConnection given as the text false is ignored, so connection stays allowed. Tone is good
  // only when connection is allowed and the bridge is connected, and a boolean false mutes
  // everything and overrides the standalone setting. A connected bridge gets its own cleanup text,
  // unlike the null and connecting bridges.
  const Case cases[] = {
      {"defaults", nullptr, nullptr, "warning", "Grouped Tabs", grouped, reconnecting},
      {"allow as text",
       {{"allowConnection", "false"}},
       {{"state", "connected"}},
       "good",
       "Grouped Tabs",
       grouped,
       "Cleanup is active: unmanaged tabs are not controllable, and closed windows clear stale control tabs "
       "and Corvane mappings."},
      {"standalone",
       {{"allowStandaloneWindows", true}},
       {{"state", "connecting"}},
       "warning",
       "Granted",
       optIn,
       reconnecting},
      {"paused",
       {{"allowConnection", false}, {"allowStandaloneWindows", true}},
       {{"state", "connected"}},
       "muted",
       "Paused",
       "Grouped-tab governance is paused until local Corvane connection is enabled again.",
       "Cleanup is enforcing pause mode by removing Corvane control tabs, groups, and overlays."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControlSummaryInput in;
    in.settings.value = c.settings;
    in.bridge.value = c.bridge;
    auto out = BuildPermissionsControlSummary(in);
    EXPECT_EQ(out.tone, c.tone);
    EXPECT_EQ(out.pill, c.pill);
    EXPECT_EQ(out.scopePolicy, c.scopePolicy);
    EXPECT_EQ(out.cleanupPolicy, c.cleanupPolicy);
  }
}

TEST(OnboardingSteps, EmptyInput) {
  // With no input every step is incomplete: runtime unknown, bridge offline with danger tone, and
  // MCP still pending.
  auto text = base::Encode(BuildOnboardingSteps({}));
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"runtime":{"complete":false,"tone":"muted","pill":"Unknown","title":"Runtime Detection Pending","detail":"Runtime readiness will update after local health checks complete.","meta":"If this stays pending, check Corvane setup and bridge startup."},)"
      R"("bridge":{"complete":false,"tone":"danger","pill":"Offline","title":"Bridge Offline","detail":"Local bridge is not connected yet.","meta":"Start the local bridge, then refresh checks."},)"
      R"("mcp":{"complete":false,"tone":"muted","pill":"Pending","title":"Validate MCP Connection","detail":"Run Validate MCP Connection to execute a live MCP ping through the local bridge.","meta":"This verifies /sse and /messages with a real tool call before marking ready."}})");
}

}  // namespace
}  // namespace corvane::session
