#include "platform/memory.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// A sanitizer's allocator takes the place of the C library's, whose heaps then serve nothing.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define OWN_ALLOCATOR 1
// The C library's own account of its heaps, one <heap> element each.
std::size_t HeapCount() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  malloc_info(0, out);
  std::fclose(out);
  std::size_t count = 0;
  for (std::string_view rest(text, size); rest.find("<heap nr=") != std::string_view::npos; ++count) {
    rest.remove_prefix(rest.find("<heap nr=") + 1);
  }
  std::free(text);
  return count;
}
#endif

// Threads that allocate at once take no heap of their own: each heap keeps what was freed in it, so the
// network threads, which come and go with the load, would spread the process over more and more of them.
TEST(ShareHeapsAmongThreads, ManyThreadsAllocatingAtOnceAddNoHeap) {
#if !defined(OWN_ALLOCATOR)
  GTEST_SKIP() << "needs the C library's own allocator";
#else
  ShareHeapsAmongThreads();
  const std::size_t before = HeapCount();
  constexpr int kThreads = 24;
  std::latch allocated(kThreads), release(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      void* block = std::malloc(64 << 10);
      static_cast<volatile char*>(block)[0] = 1;
      allocated.count_down();
      release.wait();
      std::free(block);
    });
  }
  allocated.wait();
  const std::size_t during = HeapCount();
  release.count_down();
  for (auto& t : threads) t.join();
  EXPECT_LE(during, std::max<std::size_t>(before, kSharedHeaps)) << kThreads << " threads allocating at once";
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
