/*
 * Tests visual checkpoint planning: page and session keys, stage names, and the checkpoints a tool
 * call produces before and after it runs. It also covers the summaries of those lists and the
 * manifest entries. Before-mutation planning keeps state in a BaselineTracker keyed by session key
 * and normalized page key. The main test therefore feeds one tracker a sequence of calls, and each
 * case depends on the cases before it. Returned checkpoints are not yet captured, and a summary
 * says "captured" only when some phase starts with "after_".
 */
#include "bridge/visual_checkpoint.hpp"

#include <gtest/gtest.h>

#include "bridge/visual_checkpoint_manifest.hpp"

namespace corvane::bridge {
namespace {

// Reduces a list to its Phase values in order, so the expectations compare stage sequences only.
std::vector<std::string> phases(const std::vector<VisualCheckpoint>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.Phase);
  return out;
}

TEST(VisualKeys, NormalizePageKey) {
  struct Case {
    std::string_view url, want;
  };
  // The key keeps the scheme (lower-cased), the host with its original case, the port and the
  // percent-decoded path. It drops the query, fragment and user info. Relative paths, mailto and
  // file URLs, and a path with a bad escape all give "".
  const Case cases[] = {
      {"https://Example.com:8080/a%20b/c?q=1#frag", "https://Example.com:8080/a b/c"},
      {"HTTP://host/x", "http://host/x"},
      {"https://user:pw@host/p", "https://host/p"},
      {"https://host", "https://host"},
      {"http://[::1]:9/p", "http://[::1]:9/p"},
      {"//host/p", "://host/p"},
      {"/relative/path", ""},
      {"relative", ""},
      {"", ""},
      {"mailto:someone@example.com", ""},
      {"file:///etc/hosts", ""},
      {"http://host/%zz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(NormalizePageKey(c.url), c.want);
  }
}

TEST(VisualKeys, SessionKeyAndStages) {
  // Empty parts become "unknown", and other parts are kept verbatim without trimming. Stage names
  // must match exactly, with no case folding, trailing blanks or bare prefixes.
  EXPECT_EQ(GetVisualSessionKey("", ""), "unknown:unknown");
  EXPECT_EQ(GetVisualSessionKey("stdio", "stdio-42"), "stdio:stdio-42");
  EXPECT_EQ(GetVisualSessionKey(" ", "x "), " :x ");

  struct Case {
    std::string_view stage;
    bool want;
  };
  const Case cases[] = {{"baseline_before_first_mutation", true},
                        {"before_edit", true},
                        {"pre_submit_deploy_check", true},
                        {"after_critical_field_group", true},
                        {"Before_edit", false},
                        {"before_edit ", false},
                        {"", false},
                        {"after_", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    EXPECT_EQ(IsValidCheckpointStage(c.stage), c.want);
  }
}

// One session's calls in order against one tracker: the first change of a page gets its baseline.
TEST(VisualCheckpoints, BeforeMutationOverASession) {
  struct Case {
    std::string_view name, tool, sessionKey, url, selector;
    std::vector<std::string> want;
  };
  const std::string B(kStageBaselineBeforeFirstMutation), E(kStageBeforeEdit), P(kStagePreSubmitDeployCheck);
  // The expected lists follow from earlier cases. Repeating a page, or changing only its query or
  // fragment, gives no new baseline because the page key ignores both. corvane_press_key gets only
  // a baseline, and corvane_hover records nothing, so the later evaluate on that page still gets
  // one. The pre-submit stage follows the selector: "submit", "reDeploy-now" and "#sync" trigger
  // it, while "#ok" and "#name" do not. An empty or hostless URL gives no baseline. A second
  // session key keeps its own baselines, and corvane_navigate yields nothing.
  const Case cases[] = {
      {"first submit click on a page",
       "corvane_click",
       "sse:s1",
       "https://app.test/page?x=1",
       "button[type=submit]",
       {B, E, P}},
      {"the same call again",
       "corvane_click",
       "sse:s1",
       "https://app.test/page?x=1",
       "button[type=submit]",
       {E, P}},
      {"same page, other fragment", "corvane_double_click", "sse:s1", "https://app.test/page#y", "#ok", {E}},
      {"typing on a new page", "corvane_type_text", "sse:s1", "https://app.test/other", "#name", {B, E}},
      {"press key gets the baseline only",
       "corvane_press_key",
       "sse:s1",
       "https://app.test/third",
       "#deploy",
       {B}},
      {"evaluate on a page that has one", "corvane_evaluate", "sse:s1", "https://app.test/third", "", {}},
      {"hover records nothing", "corvane_hover", "sse:s1", "https://app.test/fourth", "#submit", {}},
      {"so the next mutation there gets it",
       "corvane_evaluate",
       "sse:s1",
       "https://app.test/fourth",
       "",
       {B}},
      {"no url; the pattern ignores case and word edges",
       "corvane_click",
       "sse:s1",
       "",
       "#reDeploy-now",
       {E, P}},
      {"url without a host", "corvane_click", "sse:s1", "/relative", "#x", {E}},
      {"another session key",
       "corvane_double_click",
       "stdio:stdio-1",
       "https://app.test/page",
       "#sync",
       {B, E, P}},
      {"not a tool of the table", "corvane_navigate", "sse:s1", "https://app.test/new", "#submit", {}},
  };
  // One tracker shared across all cases in order. Reordering the cases changes which of them get a
  // baseline.
  BaselineTracker tracker;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list =
        RunVisualCheckpointsBeforeMutation(c.tool, std::string(c.sessionKey), c.url, c.selector, tracker);
    EXPECT_EQ(phases(list), c.want);
    // Every checkpoint from one call carries the calling tool's name, is uncaptured and shares the
    // first checkpoint's timestamp.
    for (const auto& cp : list) {
      EXPECT_EQ(cp.ToolName, c.tool);
      EXPECT_FALSE(cp.Captured);
      EXPECT_EQ(cp.Timestamp, list.front().Timestamp);
    }
  }
  // No baseline is stored under an empty page key or for corvane_navigate. The other session's
  // page is stored, and Reset clears every session.
  EXPECT_FALSE(tracker.HasBaseline("sse:s1", ""));
  EXPECT_FALSE(tracker.HasBaseline("sse:s1", "https://app.test/new"));
  EXPECT_TRUE(tracker.HasBaseline("stdio:stdio-1", "https://app.test/page"));
  tracker.Reset();
  EXPECT_FALSE(tracker.HasBaseline("sse:s1", "https://app.test/page"));
}

TEST(VisualCheckpoints, AfterMutationAndSummary) {
  // Only corvane_type_text produces an after-stage, and the name must match exactly; a trailing
  // space yields nothing.
  auto typed = RunVisualCheckpointsAfterMutation("corvane_type_text");
  ASSERT_EQ(phases(typed), std::vector<std::string>{std::string(kStageAfterCriticalFieldGroup)});
  EXPECT_EQ(typed[0].ToolName, "corvane_type_text");
  EXPECT_FALSE(typed[0].Captured);
  EXPECT_TRUE(RunVisualCheckpointsAfterMutation("corvane_click").empty());
  EXPECT_TRUE(RunVisualCheckpointsAfterMutation("corvane_type_text ").empty());

  struct Case {
    std::string_view name;
    std::vector<std::string> phases;
    bool captured;
  };
  // A summary exists only when a phase begins with "after_": "x_after_y" does not count. The
  // summary is always {"status":"captured"}, and its text form is "map[status:captured]".
  const Case cases[] = {
      {"empty", {}, false},
      {"before phases only",
       {"baseline_before_first_mutation", "before_edit", "pre_submit_deploy_check"},
       false},
      {"an after phase", {"before_edit", "after_critical_field_group"}, true},
      {"any after_ prefix", {"after_"}, true},
      {"prefix only at the start", {"x_after_y"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<VisualCheckpoint> list;
    for (const auto& p : c.phases) list.push_back({p, "t", {}, false});
    auto summary = SummarizeCheckpoints(list);
    ASSERT_EQ(summary.has_value(), c.captured);
    if (summary) {
      EXPECT_EQ(*summary, base::Json::object({{"status", "captured"}}));
      EXPECT_EQ(checkpointSummaryText(*summary), "map[status:captured]");
    }
  }
}

TEST(VisualManifest, BuildEntryAndSummary) {
  // The two clock readings bracket the call. The lower bound is floored to the second because
  // capturedAt carries whole seconds only.
  const auto before = base::Now();
  auto entry = BuildCheckpointManifestEntry("not_a_stage", "");
  const auto after = base::Now();
  EXPECT_EQ(entry["stage"], "not_a_stage");
  EXPECT_EQ(entry["toolName"], "unknown");
  const auto at = entry["capturedAt"].get<std::string>();
  auto parsed = base::ParseRFC3339(at);
  ASSERT_TRUE(parsed) << at;
  // 20 characters is the whole-second UTC form: ten for the date, "T", eight for the time and "Z".
  EXPECT_EQ(at.size(), 20u) << at;
  EXPECT_TRUE(at.ends_with("Z"));
  // Whole seconds: the second the entry was built in.
  EXPECT_GE(parsed->time, std::chrono::floor<std::chrono::seconds>(before)) << at;
  EXPECT_LE(parsed->time, after) << at;
  // An unknown stage is stored verbatim, and only an empty tool name becomes "unknown".
  EXPECT_EQ(BuildCheckpointManifestEntry("before_edit", "corvane_click")["toolName"], "corvane_click");

  // An empty input gives no verification summary.
  EXPECT_FALSE(SummarizePostActionVerification({}));
}

}  // namespace
}  // namespace corvane::bridge
