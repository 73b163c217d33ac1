/*
 * Tests SessionOptimizer counting and screenshot suppression, the SessionOptimizerRegistry that
 * hands out one optimizer per session, and the local metrics answer built from it. A screenshot is
 * counted only when the caller calls TrackToolCall after MaybeSuppressScreenshot lets it through,
 * so the tests replay that order. A refusal adds to suppressedCount and tokensSaved without a
 * tracked call. Summaries are compared as written JSON with keys in ascending order.
 */
#include "bridge/tool_optimizer.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace corvane::bridge {
namespace {

// Returns the error message in place of the summary if writing fails, so a failure shows up in the
// comparison.
std::string summaryText(const SessionOptimizer& o) {
  auto text = base::Write(o.GetSummary());
  return text ? *text : text.error().message();
}

TEST(SessionOptimizer, TrackToolCallCounters) {
  SessionOptimizer o;
  // Names match exactly. The capitalized name and the one with a trailing blank count only toward
  // totalCalls, as click does.
  for (auto tool : {"corvane_screenshot", "corvane_snapshot", "corvane_snapshot", "corvane_evaluate",
                    "corvane_click", "Corvane_screenshot", "corvane_screenshot "})
    o.TrackToolCall(tool);
  EXPECT_EQ(
      summaryText(o),
      R"({"evaluateCount":1,"screenshotCount":1,"snapshotCount":2,"suppressedCount":0,"tokensSaved":0,"totalCalls":7})");
}

// Replays a session: before each screenshot the check runs, and a screenshot that passes is counted.
TEST(SessionOptimizer, SuppressionOverASession) {
  struct Case {
    std::string_view name;
    bool enabled;
    std::int64_t max;
    bool userExplicit;
    int attempts;
    int wantPassed;
    std::string_view lastReason;
  };
  // Each refused attempt adds one to suppressedCount and 80 to tokensSaved, while totalCalls and
  // screenshotCount count only tracked screenshots.
  const Case cases[] = {
      {"default configuration never suppresses", false, 5, false, 12, 12, ""},
      {"limit five refuses the sixth and later", true, 5, false, 8, 5, "screenshot limit reached (5/5)"},
      {"limit zero refuses every screenshot", true, 0, false, 3, 0, "screenshot limit reached (0/0)"},
      {"user explicit lets every screenshot through", true, 0, true, 4, 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionOptimizer o;
    // A disabled case keeps the optimizer's own configuration, which the first row shows never
    // suppresses.
    if (c.enabled) {
      auto cfg = DefaultTokenOptimizerConfig();
      cfg.Enabled = true;
      cfg.MaxScreenshots = c.max;
      o.setConfigForTest(cfg);
    }
    int passed = 0;
    std::string lastReason;
    for (int i = 0; i < c.attempts; ++i) {
      // The check runs before tracking, so the count it compares is the number of screenshots that
      // already passed.
      auto d = o.MaybeSuppressScreenshot(c.userExplicit);
      lastReason = d.reason;
      if (!d.suppressed) {
        ++passed;
        o.TrackToolCall("corvane_screenshot");
      }
    }
    EXPECT_EQ(passed, c.wantPassed);
    EXPECT_EQ(lastReason, c.lastReason);
    auto s = o.GetSummary();
    const int refused = c.attempts - c.wantPassed;
    EXPECT_EQ(s["screenshotCount"], c.wantPassed);
    EXPECT_EQ(s["totalCalls"], c.wantPassed);
    EXPECT_EQ(s["suppressedCount"], refused);
    EXPECT_EQ(s["tokensSaved"], 80 * refused);
  }
}

TEST(SessionOptimizerRegistry, GetCreatesOncePerSession) {
  SessionOptimizerRegistry reg;
  SessionOptimizer& a = reg.Get("s1");
  a.TrackToolCall("corvane_click");
  EXPECT_EQ(&reg.Get("s1"), &a);
  EXPECT_NE(&reg.Get("s2"), &a);
  EXPECT_EQ(reg.Get("s1").GetSummary()["totalCalls"], 1);

  // Concurrent first calls of one session share one optimizer.
  SessionOptimizerRegistry shared;
  // Eight threads race on the first Get of one session; each stores the pointer it got and tracks
  // one screenshot through it.
  std::vector<SessionOptimizer*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      seen[i] = &shared.Get("same");
      seen[i]->TrackToolCall("corvane_screenshot");
    });
  for (auto& t : threads) t.join();
  // Every thread must have got the same object, and all eight tracked screenshots land on it.
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(shared.sizeForTest(), 1u);
  EXPECT_EQ(shared.Get("same").GetSummary()["screenshotCount"], 8);
}

TEST(OptimizerMetrics, LocalResult) {
  SessionOptimizerRegistry reg;
  // An empty session id gets a fixed message and creates no optimizer.
  auto empty = base::Write(optimizerMetricsResult(&reg, ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(
      *empty,
      R"({"metrics":{"message":"Per-session optimizer metrics available when session tracking is wired."},"success":true})");
  EXPECT_EQ(reg.sizeForTest(), 0u);

  // A new session id creates its optimizer, hence zero counters and a registry size of one.
  auto fresh = base::Write(optimizerMetricsResult(&reg, "abc"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(
      *fresh,
      R"({"metrics":{"evaluateCount":0,"screenshotCount":0,"snapshotCount":0,"suppressedCount":0,"tokensSaved":0,"totalCalls":0},"success":true})");
  EXPECT_EQ(reg.sizeForTest(), 1u);
}

// The metrics answer is written apart from the summary document: every counter lands under its own key.
TEST(OptimizerMetrics, LocalResultCarriesEachCounter) {
  SessionOptimizerRegistry reg;
  SessionOptimizer& o = reg.Get("abc");
  auto cfg = DefaultTokenOptimizerConfig();
  cfg.Enabled = true;
  cfg.MaxScreenshots = 3;
  o.setConfigForTest(cfg);
  // With a limit of 3, five attempts pass three and refuse two, giving suppressedCount 2 and
  // tokensSaved 160. The six calls after them bring totalCalls to 9.
  for (int i = 0; i < 5; ++i) {
    if (!o.MaybeSuppressScreenshot(false).suppressed) o.TrackToolCall("corvane_screenshot");
  }
  for (auto tool : {"corvane_evaluate", "corvane_snapshot", "corvane_snapshot", "corvane_click",
                    "corvane_click", "corvane_click"})
    o.TrackToolCall(tool);

  auto text = base::Write(optimizerMetricsResult(&reg, "abc"));
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"metrics":{"evaluateCount":1,"screenshotCount":3,"snapshotCount":2,"suppressedCount":2,"tokensSaved":160,"totalCalls":9},"success":true})");
  // The metrics object must also match the written summary key for key.
  EXPECT_EQ(*text, R"({"metrics":)" + summaryText(o) + R"(,"success":true})");
}

}  // namespace
}  // namespace corvane::bridge
