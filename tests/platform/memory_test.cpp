#include "platform/memory.hpp"

#include <cstdlib>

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

}  // namespace
}  // namespace corvane::platform
