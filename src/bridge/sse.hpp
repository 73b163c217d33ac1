#pragma once
// One MCP session over Server-Sent Events: its id and the queue of encoded messages that its
// stream forwards. Asio only; the stream itself is served in sse.cpp.
#include <atomic>
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "base/json.hpp"

namespace corvane::bridge {

inline constexpr std::size_t kSseQueueSize = 512;

// The body of POST "/messages". "jsonrpc" is decoded (a wrong type fails the message) and never examined.
struct PostedMessage {
  std::string JSONRPC;
  base::Json ID;
  std::string Method;
  base::JsonObject Params;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("jsonrpc", &PostedMessage::JSONRPC), base::Field("id", &PostedMessage::ID),
                      base::Field("method", &PostedMessage::Method),
                      base::Field("params", &PostedMessage::Params)};
  }
};

class SseSession {
 public:
  SseSession(std::string sessionID, const boost::asio::any_io_executor& executor)
      : id(std::move(sessionID)), ch_(executor, kSseQueueSize) {}
  SseSession(const SseSession&) = delete;
  SseSession& operator=(const SseSession&) = delete;

  const std::string id;

  // Queues one encoded message without waiting; false when the queue is full.
  bool offer(std::string message);
  // Waits for the next message; empty once the queue is closed or the wait is cancelled.
  boost::asio::awaitable<std::optional<std::string>> next();
  // The next message if one is queued already (for tests and draining).
  std::optional<std::string> tryNext();
  // Ends the queue once the stream has ended: later offers fail, and closed() says why.
  void close();
  bool closed() const { return closed_.load(); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)> ch_;
  std::atomic<bool> closed_{false};
};

// 32 lower-case hex digits from the secure random source (the clock when that fails).
std::string generateSessionID();

}  // namespace corvane::bridge
