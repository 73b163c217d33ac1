#pragma once
// The address option a listening socket sets before it binds, in the form Asio's set_option takes.
// POSIX: SO_REUSEADDR, so that a restarted core binds while old connections linger in TIME_WAIT.
// Windows: SO_EXCLUSIVEADDRUSE, because there SO_REUSEADDR lets a second socket bind a port in use.
#include <cstddef>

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

}  // namespace corvane::platform
