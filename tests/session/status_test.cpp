/*
 * Tests of three status helpers. SummarizeRepairOutcome turns a repair response body into a
 * message and a tone. HasRuntimeHealthChecks requires three nested fields of a status object to
 * hold. BuildInitialStatus returns a fixed placeholder status. JSON values are checked by type as
 * well as value, so a string "true" never counts as the boolean true.
 */
#include "session/status.hpp"

#include <gtest/gtest.h>

namespace corvane::session {
namespace {

// The first matching rule decides the result. A body that is not an object gives the unknown-state
// text. Boolean true in "resolved" wins over any issues. Otherwise the first issue's non-empty
// nextAction is used, then its detail, then a default text when the item is not an object. An
// empty or non-array "issues" gives the pending text.
TEST(RepairOutcome, FirstMatchingRow) {
  struct Case {
    std::string_view name;
    // A nullptr here builds a JSON null, which is the "no object" row.
    base::Json body;
    std::string_view tone, message;
  };
  const Case cases[] = {
      {"no object", nullptr, "warning",
       "Repair completed with unknown state. Refresh checks to confirm readiness."},
      {"resolved as text",
       {{"resolved", "true"}},
       "warning",
       "Repair ran, but checks are still pending. Refresh status and retry if needed."},
      {"resolved wins over issues",
       {{"resolved", true}, {"issues", {{{"nextAction", "x"}}}}},
       "good",
       "One-click repair completed. Bridge health and native messaging checks are passing."},
      {"next action first",
       {{"issues", {{{"nextAction", "Reinstall."}, {"detail", "d"}}, {{"nextAction", "no"}}}}},
       "warning",
       "Repair needs follow-up: Reinstall."},
      {"detail when no next action",
       {{"issues", {{{"nextAction", ""}, {"detail", "Host missing."}}}}},
       "warning",
       "Repair needs follow-up: Host missing."},
      {"item not an object",
       {{"issues", {"x"}}},
       "warning",
       "Repair needs follow-up: Review local setup logs and rerun repair."},
      {"empty list",
       {{"issues", base::Json::array()}},
       "warning",
       "Repair ran, but checks are still pending. Refresh status and retry if needed."},
      {"issues not a list",
       {{"issues", {{"nextAction", "x"}}}},
       "warning",
       "Repair ran, but checks are still pending. Refresh status and retry if needed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing whole JSON values means the result must hold exactly these two keys.
    EXPECT_EQ(SummarizeRepairOutcome(c.body), (base::Json{{"message", c.message}, {"tone", c.tone}}));
  }
}

// The good status shows the three conditions: allowConnection is boolean true, canOpenControlTab
// is true, and the bridge state is exactly "connected". Each row breaks one of these in a copy of
// the good status.
TEST(RuntimeHealthChecks, AllThreeMustHold) {
  const base::Json good = {{"settings", {{"allowConnection", true}}},
                           {"actions", {{"canOpenControlTab", true}}},
                           {"bridge", {{"state", "connected"}}}};
  EXPECT_TRUE(HasRuntimeHealthChecks(good));
  struct Case {
    std::string_view name;
    base::Json::json_pointer at;
    base::Json value;
  };
  const Case cases[] = {
      {"allow as text", base::Json::json_pointer("/settings/allowConnection"), "true"},
      {"capital C", base::Json::json_pointer("/bridge/state"), "Connected"},
      {"no control tab", base::Json::json_pointer("/actions/canOpenControlTab"), false},
      {"settings not an object", base::Json::json_pointer("/settings"), base::Json::array({true})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Json bad = good;
    // Assigning through the JSON pointer replaces the value at that path. For "/settings" it swaps
    // the whole object for an array, so the nested flag can no longer be read.
    bad[c.at] = c.value;
    EXPECT_FALSE(HasRuntimeHealthChecks(bad));
  }
  // A null status and an empty object both fail, so missing sections are treated as not healthy.
  EXPECT_FALSE(HasRuntimeHealthChecks(nullptr));
  EXPECT_FALSE(HasRuntimeHealthChecks(base::Json::object()));
}

TEST(InitialStatus, FixedShape) {
  base::Json s = BuildInitialStatus();
  // Two calls compare equal, so the status holds no clock- or random-dependent value.
  EXPECT_EQ(s, BuildInitialStatus());
  EXPECT_EQ(s["bridge"], (base::Json{{"state", "connecting"},
                                     {"label", "Checking"},
                                     {"detail", "Waiting for the local Corvane bridge status flow."}}));
  EXPECT_EQ(s["session"]["state"], "checking");
  EXPECT_EQ(s["session"]["title"], "Checking runtime health...");
  EXPECT_TRUE(s["session"]["lastVerifiedAt"].is_null());
  EXPECT_TRUE(s["checkedAt"].is_null());
  EXPECT_TRUE(s["cloudTransport"].is_null());
  EXPECT_EQ(s["settings"]["allowConnection"], true);
  EXPECT_EQ(s["settings"]["preserveTabsOnCleanup"], false);
  // Six settings keys exist, but only two are pinned by value here.
  EXPECT_EQ(s["settings"].size(), 6u);
  EXPECT_EQ(s["control"],
            (base::Json{
                {"controlledTabs", 0}, {"controlledWindows", 0}, {"controlTabs", 0}, {"controlGroups", 0}}));
  EXPECT_EQ(s["actions"],
            (base::Json{{"canReconnect", false}, {"canDisconnect", false}, {"canOpenControlTab", false}}));
  EXPECT_TRUE(s["privacyNote"].is_string());
  // The eight top-level keys are bridge, session, checkedAt, cloudTransport, settings, control,
  // actions and privacyNote; this rejects any added key.
  EXPECT_EQ(s.size(), 8u);
}

}  // namespace
}  // namespace corvane::session
