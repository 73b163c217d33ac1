#pragma once
// Error values carried by std::expected: a message and, when wrapped, the cause it was built around.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "context: %w": the new message is prefix + cause's message; the cause is kept.
  static Error Wrap(std::string prefix, const Error& cause) {
    Error e(std::move(prefix) + cause.message_);
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace corvane::base
