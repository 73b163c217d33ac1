#include "platform/memory.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvane::platform {
namespace {

// A screenshot-sized block comes from the heap and goes back to it: no mapping of its own, and the freed
// memory stays with the process for the next one.
TEST(KeepLargeBlocks, ScreenshotSizedBlocksStayInTheHeap) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs the C library's own allocator";
#else
  KeepLargeBlocks();
  const struct mallinfo2 before = mallinfo2();
  void* block = std::malloc(6u << 20);
  ASSERT_NE(block, nullptr);
  static_cast<volatile char*>(block)[0] = 1;
  const struct mallinfo2 held = mallinfo2();
  EXPECT_EQ(held.hblks, before.hblks) << "the block was mapped on its own";
  std::free(block);
  const struct mallinfo2 after = mallinfo2();
  EXPECT_GE(after.fordblks, 6u << 20) << "the freed block was handed back";
#endif
}

// Made present ahead of its first write, a range keeps what it holds, and so do the bytes around it on the
// same pages; a range of no whole page, or none at all, is fine too.
TEST(PrepareToFill, KeepsEveryByteInAndAroundTheRange) {
  std::string block(3u << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + 3);
  const std::string before = block;
  struct Case {
    std::size_t at, n;
  };
  const Case cases[] = {{1, (2u << 20) + 5}, {4095, 2}, {0, 0}, {12345, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.at) + "+" + std::to_string(c.n));
    PrepareToFill(block.data() + c.at, c.n);
    EXPECT_TRUE(block == before) << "a byte changed";
  }
  PrepareToFill(nullptr, 0);
  // The range is written as it would be after the call.
  std::fill(block.begin() + 1, block.begin() + (2u << 20), 'w');
  EXPECT_EQ(block[0], before[0]);
  EXPECT_EQ(block[2u << 20], before[2u << 20]);
}

}  // namespace
}  // namespace corvane::platform
