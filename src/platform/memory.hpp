#pragma once
// How the process's allocator treats large blocks.

namespace corvane::platform {

// Large blocks (a screenshot passes through several) are kept by the allocator once freed instead of
// being handed back to the system and faulted in again, page by page, on the next call.
void KeepLargeBlocks();

}  // namespace corvane::platform
