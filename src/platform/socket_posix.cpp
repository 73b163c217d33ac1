#ifndef _WIN32

#include <sys/socket.h>

#include <cerrno>
#include <limits>

#include "platform/socket.hpp"

namespace corvane::platform {

ListenerAddressOption::ListenerAddressOption() : level_(SOL_SOCKET), name_(SO_REUSEADDR) {}

std::optional<std::size_t> SendNow(std::intptr_t native, std::string_view bytes) {
  for (;;) {
    ssize_t n = ::send(static_cast<int>(native), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::nullopt;
  }
}

bool CanSendNow() { return true; }

std::size_t MostBytesPerSend() { return std::numeric_limits<std::size_t>::max(); }

}  // namespace corvane::platform

#endif  // _WIN32
