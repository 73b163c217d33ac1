#ifdef _WIN32

#include <winsock2.h>

#include "platform/socket.hpp"

namespace corvane::platform {

ListenerAddressOption::ListenerAddressOption() : level_(SOL_SOCKET), name_(SO_EXCLUSIVEADDRUSE) {}

}  // namespace corvane::platform

#endif  // _WIN32
