#ifdef _WIN32

#include <winsock2.h>

#include "platform/socket.hpp"

namespace corvane::platform {

ListenerAddressOption::ListenerAddressOption() : level_(SOL_SOCKET), name_(SO_EXCLUSIVEADDRUSE) {}

std::optional<std::size_t> SendNow(std::intptr_t, std::string_view) { return 0; }

bool CanSendNow() { return false; }

// Not asked: a send here is kept to MostBytesPerSend and completes once the socket took it, so a reader that
// moves bytes shows in completed sends.
std::optional<std::size_t> UntakenSendBytes(std::intptr_t) { return std::nullopt; }

std::size_t MostBytesPerSend() { return 64u << 10; }

}  // namespace corvane::platform

#endif  // _WIN32
