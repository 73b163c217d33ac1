#include "bridge/slot_state.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::bridge {
namespace {

TEST(BridgeManagedSlotState, RememberSlotStoresAndMakesCurrent) {
  BridgeManagedSlotState state;
  EXPECT_EQ(state.GetSlot("work"), std::nullopt);
  EXPECT_EQ(state.GetCurrentSlot("s1"), "");

  state.RememberSlot("s1", "work", 12, 3, 4, "owner-a");
  EXPECT_EQ(state.GetSlot("work"), (SlotEntry{12, 3, 4, "owner-a"}));
  EXPECT_EQ(state.GetCurrentSlot("s1"), "work");

  // A later entry replaces the whole earlier one.
  state.RememberSlot("s2", "work", 7, 0, 0, "");
  EXPECT_EQ(state.GetSlot("work"), (SlotEntry{7, 0, 0, ""}));
  EXPECT_EQ(state.GetCurrentSlot("s1"), "work");
  EXPECT_EQ(state.GetCurrentSlot("s2"), "work");
}

TEST(BridgeManagedSlotState, EmptyNameOrKey) {
  BridgeManagedSlotState state;
  state.RememberSlot("s1", "", 5, 6, 7, "");
  EXPECT_EQ(state.GetSlot(""), std::nullopt);
  EXPECT_EQ(state.GetCurrentSlot("s1"), "");

  state.RememberSlot("", "work", 5, 6, 7, "");
  EXPECT_EQ(state.GetSlot("work"), (SlotEntry{5, 6, 7, ""}));
  EXPECT_EQ(state.GetCurrentSlot(""), "");

  // Nothing is trimmed.
  state.RememberSlot(" s1 ", " work ", 1, 1, 1, "");
  EXPECT_EQ(state.GetCurrentSlot(" s1 "), " work ");
  EXPECT_EQ(state.GetCurrentSlot("s1"), "");
}

TEST(BridgeManagedSlotState, ReadersSeeWholeEntriesWhileWritersReplace) {
  BridgeManagedSlotState state;
  state.RememberSlot("s", "work", 1, 1, 1, "k");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&state, t] {
      for (std::int64_t i = 1; i <= 2000; ++i) {
        if (t % 2 == 0) {
          state.RememberSlot("s", "work", i, i, i, "k");
        } else {
          auto e = state.GetSlot("work");
          ASSERT_TRUE(e.has_value());
          ASSERT_EQ(e->TabID, e->WindowID);
          ASSERT_EQ(e->TabID, e->GroupID);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace corvane::bridge
