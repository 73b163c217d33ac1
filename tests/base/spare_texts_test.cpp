#include "base/spare_texts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::base {
namespace {

// Empties the process's places, whatever an earlier test left there.
void DrainSpares() {
  for (std::size_t i = 0; i < kSpareTextsKept; ++i) TakeSpareText(0);
}

TEST(SpareTexts, ALargeTextsRoomIsHandedOutAgainEmpty) {
  DrainSpares();
  std::string big(3 * kSpareTextMin, 'x');
  const char* room = big.data();
  KeepSpareText(std::move(big));
  std::string again = TakeSpareText(2 * kSpareTextMin);
  EXPECT_EQ(again.data(), room);
  EXPECT_TRUE(again.empty());
  EXPECT_GE(again.capacity(), 3 * kSpareTextMin);
  // Taken once: the next one is new.
  EXPECT_NE(TakeSpareText(2 * kSpareTextMin).data(), room);
}

TEST(SpareTexts, OnlyLargeTextsAreKeptAndOnlyTheLargestFew) {
  DrainSpares();
  std::string small(kSpareTextMin - 1, 's');
  small.shrink_to_fit();
  const char* smallRoom = small.data();
  KeepSpareText(std::move(small));
  EXPECT_NE(TakeSpareText(16).data(), smallRoom) << "a small text was kept";

  // Kept in growing size: each one more than there are places pushes out the smallest.
  std::vector<const char*> rooms;
  for (std::size_t i = 0; i <= kSpareTextsKept; ++i) {
    std::string t((i + 1) * kSpareTextMin, 'k');
    rooms.push_back(t.data());
    KeepSpareText(std::move(t));
  }
  std::string smaller(kSpareTextMin, 'k');
  KeepSpareText(std::move(smaller));  // smaller than every room kept: let go
  for (std::size_t i = 1; i <= kSpareTextsKept; ++i) {
    EXPECT_EQ(TakeSpareText(kSpareTextMin).data(), rooms[i]) << i;
  }
  EXPECT_NE(TakeSpareText(kSpareTextMin).data(), rooms[0]) << "the smallest room was kept";
}

// New room has some to spare: a message a little longer than the last fits the same room.
TEST(SpareTexts, NewRoomFitsASlightlyLongerMessage) {
  DrainSpares();
  std::string room = TakeSpareText(5 * kSpareTextMin);
  room.append(5 * kSpareTextMin, 'r');
  const char* where = room.data();
  KeepSpareText(std::move(room));
  EXPECT_EQ(TakeSpareText(5 * kSpareTextMin + 1).data(), where);
}

// A kept room too small for what is asked stays for a smaller message; of those that fit, the smallest goes.
TEST(SpareTexts, TheSmallestRoomThatFitsIsTaken) {
  DrainSpares();
  std::string large(4 * kSpareTextMin, 'l'), medium(2 * kSpareTextMin, 'm');
  const char* largeRoom = large.data();
  const char* mediumRoom = medium.data();
  KeepSpareText(std::move(large));
  KeepSpareText(std::move(medium));
  EXPECT_EQ(TakeSpareText(kSpareTextMin).data(), mediumRoom);
  EXPECT_NE(TakeSpareText(5 * kSpareTextMin).data(), largeRoom) << "a room too small was handed out";
  std::string last = TakeSpareText(3 * kSpareTextMin);
  EXPECT_EQ(last.data(), largeRoom);
  EXPECT_GE(last.capacity(), 3 * kSpareTextMin);
}

}  // namespace
}  // namespace corvane::base
