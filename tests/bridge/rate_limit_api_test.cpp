/*
 * Tests the bridge rate limiter. RateLimiter keeps a fixed window and a count for each key.
 * consumeAt takes an explicit clock reading so that windows can be traced to the millisecond,
 * while Consume reads the clock itself and is driven from many threads. ConsumeRateLimitToken is
 * the stateless single step over a window start, a count and now, and the /api/ratelimit/consume
 * route exposes that step as JSON. Several cases push every reading to the 64-bit extremes to show
 * that differences neither wrap nor overflow.
 */
#include "bridge/rate_limit_api.hpp"

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/http.hpp"

namespace corvane::bridge {
namespace {

TEST(RateLimiter, FixedWindowPerKey) {
  // The steps below only hold with a limit of 60 messages in a 60000 ms window.
  RateLimiter limiter(kMessageRateLimit, kMessageRateWindowMs);
  const std::int64_t t0 = 1000;
  // Sixty messages at t0 through t0+59 fill the window that opened at t0.
  for (int i = 0; i < 60; ++i) {
    auto d = limiter.consumeAt("sse:a", t0 + i);
    ASSERT_TRUE(d.allowed) << i;
    EXPECT_EQ(d.retryAfterMs, 0);
  }
  struct Step {
    std::string_view key;
    std::int64_t at;
    bool allowed;
    std::int64_t retry;
  };
  // The retry is the window end minus now: t0+60000 − (t0+500) = 59500, and at t0+59999 one
  // millisecond remains. Reaching t0+60000 opens a new window at that reading.
  const Step steps[] = {
      {"sse:a", t0 + 500, false, 59500},  // 61st inside the window
      {"sse:b", t0 + 500, true, 0},       // another key has its own window
      {"sse:a", t0 + 59999, false, 1},    // last millisecond of the window
      {"sse:a", t0 + 60000, true, 0},     // a new window opens
      {"sse:a", t0 + 60001, true, 0},     // and counts from one
      {"sse:a", t0 + 120000, true, 0},    // the window is measured from its first message
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.key) + " @" + std::to_string(s.at));
    auto d = limiter.consumeAt(s.key, s.at);
    EXPECT_EQ(d.allowed, s.allowed);
    EXPECT_EQ(d.retryAfterMs, s.retry);
  }
}

TEST(RateLimiter, ConcurrentConsumersShareOneCount) {
  RateLimiter limiter(kMessageRateLimit, kMessageRateWindowMs);
  std::atomic<int> allowed = 0;
  std::atomic<bool> retryInRange = true;
  std::vector<std::thread> threads;
  // Eight threads times 50 calls make 400 attempts on one key, far faster than a window. Exactly
  // 60 allowed shows that no count is lost or doubled under contention.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto d = limiter.Consume("sse:shared");
        if (d.allowed) ++allowed;
        else if (d.retryAfterMs < 1 || d.retryAfterMs > kMessageRateWindowMs) retryInRange = false;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 60);
  EXPECT_TRUE(retryInRange.load());
}

TEST(RateLimiter, RetryAfterSeconds) {
  struct Case {
    std::int64_t ms, seconds;
  };
  // Rounded up to whole seconds, never below one: 0 → 1, 1000 → 1, 1001 → 2, 59500 → 60.
  const Case cases[] = {{0, 1}, {1, 1}, {999, 1}, {1000, 1}, {1001, 2}, {59500, 60}, {60000, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(RetryAfterSeconds(c.ms), c.seconds);
  }
}

TEST(ConsumeRateLimitToken, StatelessStep) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string_view name;
    std::int64_t start, count, now;
    RateLimitToken want;
  };
  // The expected fields are, in order, allowed, retryAfterMs, windowStartMs and count. A count of
  // 0 restarts the window at now whatever the old start was. When now is before start, the message
  // falls inside the window and the retry is 5000 + 60000 − 4000 = 61000. A denial leaves the
  // count unchanged, so a maximum count cannot overflow. A minimum count is simply incremented.
  const Case cases[] = {
      {"first message", 0, 0, 5000, {true, 0, 5000, 1}},
      {"count zero restarts", 4000, 0, 5000, {true, 0, 5000, 1}},
      {"inside window", 1000, 59, 2000, {true, 0, 1000, 60}},
      {"limit reached", 1000, 60, 2000, {false, 59000, 1000, 60}},
      {"window ran out", 1000, 60, 61000, {true, 0, 61000, 1}},
      {"now before start", 5000, 60, 4000, {false, 61000, 5000, 60}},
      {"start long before now opens a new window", kMin, 60, kMax, {true, 0, kMax, 1}},
      // At the 64-bit extremes: no difference wraps, and a retry saturates instead of going negative.
      {"start at the maximum, now 0", kMax, 60, 0, {false, kMax, kMax, 60}},
      {"start at the maximum, now at the minimum", kMax, 60, kMin, {false, kMax, kMax, 60}},
      {"start at the maximum, room left", kMax, 59, kMin, {true, 0, kMax, 60}},
      {"start 0, now at the minimum", 0, 60, kMin, {false, kMax, 0, 60}},
      {"start at the minimum, now 0", kMin, 60, 0, {true, 0, 0, 1}},
      {"start at the minimum, late now", kMin, 60, 1741190829000, {true, 0, 1741190829000, 1}},
      {"start at the minimum, room left, now at the maximum", kMin, 59, kMax, {true, 0, kMax, 1}},
      {"start 0, now at the maximum", 0, 60, kMax, {true, 0, kMax, 1}},
      {"last millisecond at the top", kMax - 59999, 60, kMax, {false, 1, kMax - 59999, 60}},
      {"window runs out at the top", kMax - 60000, 60, kMax, {true, 0, kMax, 1}},
      {"last millisecond at the bottom", kMin, 60, kMin + 59999, {false, 1, kMin, 60}},
      {"window runs out at the bottom", kMin, 60, kMin + 60000, {true, 0, kMin + 60000, 1}},
      {"count at the minimum", 0, kMin, 0, {true, 0, 0, kMin + 1}},
      {"count at the maximum", 0, kMax, 0, {false, 60000, 0, kMax}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A free function with no stored state, so each case stands alone.
    auto got = ConsumeRateLimitToken(c.start, c.count, c.now);
    EXPECT_EQ(got.allowed, c.want.allowed);
    EXPECT_EQ(got.retryAfterMs, c.want.retryAfterMs);
    EXPECT_EQ(got.windowStartMs, c.want.windowStartMs);
    EXPECT_EQ(got.count, c.want.count);
  }
}

// Differences of any two 64-bit readings: a start far in the past is long ago (a new window), a start
// far ahead is inside the window, and a retry saturates instead of wrapping negative.
TEST(RateLimiter, ExtremeReadingsNeitherWrapNorOverflow) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string_view name;
    int limit;
    std::int64_t windowMs, first, then;
    RateDecision want;  // of the second message; the first always opens the window
  };
  // With a limit of 1, the second message is allowed only if a new window has opened. A zero
  // window has run out at any reading not before its start, and an earlier reading waits 5 + 0 − 4
  // = 1 ms. A window of the full positive range still counts kMin to kMax as elapsed, even though
  // that span does not fit in 64 bits.
  const Case cases[] = {
      {"start at the minimum, now at the maximum", 1, 60000, kMin, kMax, {true, 0}},
      {"start at the minimum, now at 0", 1, 60000, kMin, 0, {true, 0}},
      {"start at the maximum, now at the minimum", 1, 60000, kMax, kMin, {false, kMax}},
      {"start at the maximum, now at 0", 1, 60000, kMax, 0, {false, kMax}},
      {"last millisecond at the top", 1, 60000, kMax - 59999, kMax, {false, 1}},
      {"window runs out at the top", 1, 60000, kMax - 60000, kMax, {true, 0}},
      {"last millisecond at the bottom", 1, 60000, kMin, kMin + 59999, {false, 1}},
      {"window 0 runs out at once", 1, 0, 5, 5, {true, 0}},
      {"window 0, now before start", 1, 0, 5, 4, {false, 1}},
      {"window 0, start at the maximum", 1, 0, kMax, kMin, {false, kMax}},
      {"huge window, whole range elapsed", 1, kMax, kMin, kMax, {true, 0}},
      {"huge window, one short of it", 1, kMax, 0, kMax - 1, {false, 1}},
      {"huge window, now before start", 1, kMax, 0, -1, {false, kMax}},
      {"huge window, now at the minimum", 1, kMax, kMax, kMin, {false, kMax}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RateLimiter limiter(c.limit, c.windowMs);
    auto first = limiter.consumeAt("sse:x", c.first);
    EXPECT_TRUE(first.allowed);
    auto got = limiter.consumeAt("sse:x", c.then);
    EXPECT_EQ(got.allowed, c.want.allowed);
    EXPECT_EQ(got.retryAfterMs, c.want.retryAfterMs);
    // Even a saturated kMax retry maps to at least one second.
    EXPECT_GE(RetryAfterSeconds(got.retryAfterMs), 1);
  }
}

TEST(ConsumeRateLimitEndpoint, Answers) {
  const ApiRoute* route = nullptr;
  // Finds the route by path in the route table. The last match wins, although a single one is
  // expected.
  for (const auto& r : ApiRoutes()) {
    if (r.path == "/api/ratelimit/consume") route = &r;
  }
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(route->contract, Contract::Standard);
  // The Standard contract refuses GET.
  EXPECT_FALSE(MethodAllowed(route->contract, "GET"));
  const std::string bad = "{\"error\":\"invalid request body\"}\n";
  struct Case {
    std::string body;
    int status;
    std::string want;
  };
  // The request fields windowStartMs, count and nowMs map to the response's updatedWindowStart and
  // updatedCount. key may be left out. A count given as a string or a fraction, a key that is not
  // a string, and an empty body all get the generic invalid-body error. Both 64-bit extremes pass
  // through JSON as exact integers.
  const Case cases[] = {
      {R"({"key":"k","windowStartMs":0,"count":0,"nowMs":123})", 200,
       "{\"allowed\":true,\"retryAfterMs\":0,\"updatedWindowStart\":123,\"updatedCount\":1}\n"},
      {R"({"windowStartMs":1000,"count":60,"nowMs":2000})", 200,
       "{\"allowed\":false,\"retryAfterMs\":59000,\"updatedWindowStart\":1000,\"updatedCount\":60}\n"},
      {R"({"windowStartMs":1000,"count":60,"nowMs":61000})", 200,
       "{\"allowed\":true,\"retryAfterMs\":0,\"updatedWindowStart\":61000,\"updatedCount\":1}\n"},
      {R"({"windowStartMs":9223372036854775807,"count":60,"nowMs":0})", 200,
       "{\"allowed\":false,\"retryAfterMs\":9223372036854775807,\"updatedWindowStart\":"
       "9223372036854775807,\"updatedCount\":60}\n"},
      {R"({"windowStartMs":-9223372036854775808,"count":60,"nowMs":1741190829000})", 200,
       "{\"allowed\":true,\"retryAfterMs\":0,\"updatedWindowStart\":1741190829000,\"updatedCount\":1}\n"},
      {R"({"count":"1"})", 400, bad},
      {R"({"count":1.5})", 400, bad},
      {R"({"key":7})", 400, bad},
      {"", 400, bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Request request;
    request.method = "POST";
    request.path = request.target = "/api/ratelimit/consume";
    request.body = c.body;
    // Calls the handler directly, so the method checks of the route layer are not part of these
    // cases.
    Response r = route->handler(request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
  }
}

}  // namespace
}  // namespace corvane::bridge
