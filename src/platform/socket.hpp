#pragma once
// The address option a listening socket sets before it binds, in the form Asio's set_option takes.
// POSIX: SO_REUSEADDR, so that a restarted core binds while old connections linger in TIME_WAIT.
// Windows: SO_EXCLUSIVEADDRUSE, because there SO_REUSEADDR lets a second socket bind a port in use.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::platform {

class ListenerAddressOption {
 public:
  ListenerAddressOption();
  template <class Protocol>
  int level(const Protocol&) const {
    return level_;
  }
  template <class Protocol>
  int name(const Protocol&) const {
    return name_;
  }
  template <class Protocol>
  const int* data(const Protocol&) const {
    return &value_;
  }
  template <class Protocol>
  std::size_t size(const Protocol&) const {
    return sizeof value_;
  }

 private:
  int level_ = 0;
  int name_ = 0;
  int value_ = 1;
};

// Sends on a connected socket (a POSIX descriptor or a Windows SOCKET) as far as it takes the bytes at once,
// from any thread: the bytes it took, none when the connection failed. Windows sockets wait or not as a
// whole, not per send: there it takes nothing, and the caller writes as it otherwise would.
std::optional<std::size_t> SendNow(std::intptr_t native, std::string_view bytes);
// Whether SendNow can take anything on this system.
bool CanSendNow();
// The bytes a connected socket holds that its peer has not taken yet (sent and unacknowledged, or not sent):
// while a reader moves bytes, this falls between two looks however long the socket's one pending send
// waits. None where the system does not tell, or the look failed.
std::optional<std::size_t> UntakenSendBytes(std::intptr_t native);
// The most bytes one send of a long write is handed. A Windows send completes only once the socket has
// taken all of it, so there a send is kept short: a write time-out that watches for progress sees a peer
// that reads slowly, but reads, move it on. A POSIX send takes what fits and returns: there it is handed
// everything.
std::size_t MostBytesPerSend();

}  // namespace corvane::platform
