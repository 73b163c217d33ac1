#pragma once
// How the process's allocator treats large blocks.
#include <cstddef>

namespace corvane::platform {

// Large blocks (a screenshot passes through several) are kept by the allocator once freed instead of
// being handed back to the system and faulted in again, page by page, on the next call.
void KeepLargeBlocks();

// The pages of [p, p + n), which are about to be written whole, are made present at once where the system
// can: one call costs less than a fault per page on first write. Harmless on pages present already.
void PrepareToFill(void* p, std::size_t n);

}  // namespace corvane::platform
