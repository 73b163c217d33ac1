/*
 * Checks the stop context: a callback given to onStop runs exactly once, whether it is registered
 * before cancel or after it, and neither a repeated cancel nor registration racing with cancel
 * loses or repeats one.
 */
#include "base/stop.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

TEST(StopContext, CallbacksRunOnceBeforeOrAfterCancel) {
  StopContext stop;
  int before = 0, after = 0;
  stop.onStop([&] { ++before; });
  EXPECT_FALSE(stop.stopped());
  EXPECT_EQ(before, 0);
  stop.cancel();
  stop.cancel();
  EXPECT_TRUE(stop.stopped());
  EXPECT_EQ(before, 1);
  stop.onStop([&] { ++after; });  // already cancelled: runs at once
  EXPECT_EQ(after, 1);
}

TEST(StopContext, RacingRegistrationsAreNeverLost) {
  for (int round = 0; round < 50; ++round) {
    StopContext stop;
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        // Four threads each register 50 callbacks while a fifth thread cancels, so 4 × 50 = 200
        // runs are expected.
        for (int i = 0; i < 50; ++i) stop.onStop([&] { ++ran; });
      });
    threads.emplace_back([&] { stop.cancel(); });
    for (auto& th : threads) th.join();
    EXPECT_EQ(ran.load(), 200);
  }
}

}  // namespace
}  // namespace corvane::base
