/*
 * The POSIX side of the socket helpers. Listeners reuse addresses, SendNow writes without blocking
 * and without raising SIGPIPE, and the kernel's output queue reports the bytes the peer has not
 * yet taken.
 */
#ifndef _WIN32

#include <sys/ioctl.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

#include <cerrno>
#include <limits>

#include "platform/socket.hpp"

namespace corvane::platform {

ListenerAddressOption::ListenerAddressOption() : level_(SOL_SOCKET), name_(SO_REUSEADDR) {}

std::optional<std::size_t> SendNow(std::intptr_t native, std::string_view bytes) {
  for (;;) {
    ssize_t n = ::send(static_cast<int>(native), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    // An interrupted send is retried. A full buffer means zero bytes were taken, and any other
    // error means the connection failed.
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::nullopt;
  }
}

bool CanSendNow() { return true; }

std::optional<std::size_t> UntakenSendBytes(std::intptr_t native) {
#if defined(SIOCOUTQ)
  int n = 0;
  // The count comes from SIOCOUTQ wherever the headers define it. A failed call or a negative
  // count yields no answer.
  if (::ioctl(static_cast<int>(native), SIOCOUTQ, &n) != 0 || n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
#else
  (void)native;
  return std::nullopt;
#endif
}

std::size_t MostBytesPerSend() { return std::numeric_limits<std::size_t>::max(); }

}  // namespace corvane::platform

#endif  // _WIN32
