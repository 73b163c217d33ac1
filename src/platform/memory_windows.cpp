#include "platform/memory.hpp"

namespace corvane::platform {

void KeepLargeBlocks() {}  // the process heap keeps freed blocks for reuse already

}  // namespace corvane::platform
