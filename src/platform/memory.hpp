#pragma once
// How the process's allocator treats large blocks.
#include <cstddef>

namespace corvane::platform {

// Large blocks (a screenshot passes through several) are kept by the allocator once freed instead of
// being handed back to the system and faulted in again, page by page, on the next call.
void KeepLargeBlocks();

// Every thread allocates from the one heap instead of from a heap of its own. Each heap keeps the large
// blocks freed in it (above), and the network threads come and go with the load: with a heap per thread, each
// burst of screenshots that lands on other threads leaves its blocks in other heaps, and the process grows
// for as long as it runs. Where the allocator has no heaps per thread this does nothing.
inline constexpr int kSharedHeaps = 1;
void ShareHeapsAmongThreads();

// The pages of [p, p + n), which are about to be written whole, are made present at once where the system
// can: one call costs less than a fault per page on first write. Harmless on pages present already.
void PrepareToFill(void* p, std::size_t n);

}  // namespace corvane::platform
