#include "platform/memory.hpp"

namespace corvane::platform {

void KeepLargeBlocks() {}  // the process heap keeps freed blocks for reuse already

void ShareHeapsAmongThreads() {}  // every thread allocates from the one process heap already

void PrepareToFill(void*, std::size_t) {}  // committed pages fault in as they are first written

}  // namespace corvane::platform
