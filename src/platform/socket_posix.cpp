#ifndef _WIN32

#include <sys/socket.h>

#include "platform/socket.hpp"

namespace corvane::platform {

ListenerAddressOption::ListenerAddressOption() : level_(SOL_SOCKET), name_(SO_REUSEADDR) {}

}  // namespace corvane::platform

#endif  // _WIN32
