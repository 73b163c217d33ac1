/*
 * Table-driven tests of the popup's pure card builders: the setup entry card, the milestones line,
 * the control panel card and the session meta line. Each test runs its rows in a loop under
 * SCOPED_TRACE, so a failure names the row it came from. Tests whose expected text holds a
 * formatted local time first call UseZone with the fixture's zone. They return at once when that
 * zone cannot be set, because UseZone has already marked the test skipped.
 */
#include "session/popup.hpp"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>
#include "support/portable.hpp"

namespace corvane::session {
namespace {

// The fixture only shares the zone text. Its expected times, such as 16:07:09Z shown as 1:07 PM,
// are three hours behind UTC.
class PopupCards : public ::testing::Test {
 protected:
  // The milestone and meta labels are in the machine's zone.
  static constexpr std::string_view kZone = "<-03>3";
};

// The rows pin a precedence. Connection not allowed gives paused, whatever else holds. Otherwise a
// "needs-setup" session wins, and an "active" session gives ready even with the bridge
// disconnected. Finalize needs the bridge to be exactly "connected" with MCP ready and the runtime
// not ready. The other rows fall to onboarding.
TEST_F(PopupCards, SetupEntryFirstMatchingRow) {
  struct Case {
    std::string_view name;
    bool allowed, runtimeReady, mcpReady;
    std::string_view bridgeState, sessionState, state, primary, secondary;
  };
  const Case cases[] = {
      {"paused wins", false, true, true, "connected", "needs-setup", "paused", "Resume Corvane",
       "Open Onboarding"},
      {"needs-setup beats ready", true, true, true, "connected", "needs-setup", "needs-setup",
       "Install runtime helper", "Open Setup Checklist"},
      {"ready whatever the bridge", true, true, true, "disconnected", "active", "ready", "Open Dashboard",
       "Review Onboarding"},
      {"finalize", true, false, true, "connected", "", "finalize", "Complete Setup", "Open setup checklist"},
      {"Connected is not connected", true, false, true, "Connected", "", "onboarding",
       "Finish setup in extension", "Open setup checklist"},
      {"bridge without mcp", true, true, false, "connected", "", "onboarding", "Finish setup in extension",
       "Open setup checklist"},
  };
  for (const auto& c : cases) {
    // The row name is attached to any failure reported inside this loop iteration.
    SCOPED_TRACE(c.name);
    SetupEntryInput in;
    in.connectionAllowed = c.allowed;
    in.runtimeReady = c.runtimeReady;
    in.mcpReady = c.mcpReady;
    in.bridgeState = c.bridgeState;
    in.sessionState = c.sessionState;
    auto out = ComputeSetupEntryState(in);
    EXPECT_EQ(out.entryState, c.state);
    EXPECT_EQ(out.primaryLabel, c.primary);
    EXPECT_EQ(out.secondaryLabel, c.secondary);
    // No milestone times are set on the input, so every row expects the empty-milestones message.
    EXPECT_EQ(out.milestones, "No onboarding milestones recorded yet for this profile.");
  }
}

// A value-initialised input has connectionAllowed false, so the result is the paused card.
// Comparing the encoded text pins every field, its key order and the absence of extra keys.
TEST_F(PopupCards, SetupEntryOfNothingIsPaused) {
  auto text = base::Encode(ComputeSetupEntryState({}));
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"entryState":"paused","entryTone":"muted","entryPill":"Paused","entryTitle":"Resume Corvane to continue setup",)"
      R"("entryDetail":"Corvane Power is off. Turn it on to restore bridge checks and continue onboarding.",)"
      R"("primaryLabel":"Resume Corvane","secondaryLabel":"Open Onboarding","milestones":"No onboarding milestones recorded yet for this profile."})");
}

TEST_F(PopupCards, Milestones) {
  // UseZone returns false only after marking the test skipped, on Windows where the zone cannot be
  // changed in-process.
  if (!corvane::test::UseZone(kZone)) return;
  struct Case {
    std::string_view name, first, mcp, completed, want;
  };
  // A parsable UTC time is shown in local time. Text that does not parse, such as "not a time", is
  // written unchanged. Present parts are joined by the separator shown in the second row. A single
  // space is not treated as empty, so it yields a "First opened" part with that space.
  const Case cases[] = {
      {"completed only", "", "", "2025-03-05T16:07:09Z", "Completed Mar 5, 2025 1:07 PM"},
      {"all three", "2025-03-01T09:00:00Z", "not a time", "2025-03-05T16:07:09Z",
       "First opened Mar 1, 2025 6:00 AM \xc2\xb7 MCP verified not a time \xc2\xb7 Completed Mar 5, 2025 "
       "1:07 PM"},
      {"blanks count as a value", " ", "", "", "First opened  "},
      {"none", "", "", "", "No onboarding milestones recorded yet for this profile."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The three times are passed in the order first opened, MCP verified, completed, matching
    // their order in the joined text.
    EXPECT_EQ(buildMilestones(c.first, c.mcp, c.completed), c.want);
  }
}

// The bridge state is compared case-sensitively, so "Connected" gives Waiting. A disallowed
// connection gives Paused even with the bridge connected. The standalone flag picks which sentence
// is appended to the detail, and the paused detail carries neither sentence.
TEST_F(PopupCards, ControlPanel) {
  const std::string blocked =
      "Standalone popup/app windows stay blocked unless you explicitly enable standalone-window access.";
  const std::string optIn =
      "Standalone popup/app windows are opt-in and still require Corvane control groups before automation "
      "can run.";
  struct Case {
    std::string_view name;
    bool allow, standalone;
    std::string_view bridge, pill, tone;
    std::string detail;
    std::string cleanupMessage;  // the whole text: a word changed anywhere must show
  };
  const Case cases[] = {
      {"live", true, true, "connected", "Live", "good",
       "Corvane is attached. Only tabs inside Corvane control groups are automatable. " + optIn,
       "Cleanup is active: tabs moved out of Corvane groups are no longer controllable, and closed windows "
       "clear pinned control tabs and group mappings."},
      {"waiting", true, false, "Connected", "Waiting", "warning",
       "Corvane is allowed to connect, but the local bridge is not attached yet. " + blocked,
       "Cleanup remains active during reconnects, pruning stale overlays and control tabs when tracked "
       "windows or groups disappear."},
      {"paused though connected", false, true, "connected", "Paused", "muted",
       "Corvane is turned off locally. Turn Corvane Power on to reconnect.",
       "Cleanup is enforcing pause mode: control tabs, groups, and overlays are removed until Corvane Power "
       "is enabled again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControlPanelInput in;
    in.allowConnection = c.allow;
    in.allowStandaloneWindows = c.standalone;
    in.bridgeState = c.bridge;
    auto out = ComputeControlPanelState(in);
    EXPECT_EQ(out.pill, c.pill);
    EXPECT_EQ(out.tone, c.tone);
    EXPECT_EQ(out.detail, c.detail);
    EXPECT_EQ(out.cleanupMessage, c.cleanupMessage);
    // masterPower depends only on allowConnection, not on the bridge or the standalone flag.
    EXPECT_EQ(out.masterPower, c.allow
                                   ? "Automation is enabled for this browser profile and stays limited to "
                                     "Corvane control groups."
                                   : "Automation is paused for this browser profile.");
  }
}

// The counts are formatted without clamping or validation: -1 and the largest 64-bit value appear
// exactly as given.
TEST_F(PopupCards, ControlPanelCountsAreWrittenAsGiven) {
  ControlPanelInput in;
  in.controlledTabs = -1;
  in.controlledWindows = 2;
  in.controlGroups = 9223372036854775807;
  in.controlTabs = 0;
  EXPECT_EQ(
      ComputeControlPanelState(in).metaSummary,
      "-1 controlled tab(s) across 2 controlled window(s). 9223372036854775807 control group(s), 0 control "
      "tab(s).");
  // A value-initialised input gives zero for all four counts.
  EXPECT_EQ(ComputeControlPanelState({}).metaSummary,
            "0 controlled tab(s) across 0 controlled window(s). 0 control group(s), 0 control tab(s).");
}

// A non-empty meta, even a single space, is returned unchanged. Otherwise the checked time is
// formatted when it parses, passed through as text when it does not, and replaced by the fixed
// fallback sentence when it is empty.
TEST_F(PopupCards, SessionMeta) {
  if (!corvane::test::UseZone(kZone)) return;
  struct Case {
    std::string_view meta, at, want;
  };
  const Case cases[] = {
      {" ", "2025-03-05T16:07:09Z", " "},
      {"", "2025-03-05T16:07:09Z", "Last checked Mar 5, 2025 1:07 PM"},
      {"", "soon", "Last checked soon"},
      {"", "", "Status comes from the local bridge surface only."},
  };
  for (const auto& c : cases) {
    // The rows carry no name, so the expected text identifies the failing row.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ComputeSessionMeta(c.meta, c.at), c.want);
  }
}

}  // namespace
}  // namespace corvane::session
