#pragma once
// MCP clients of the HTTP port for end-to-end tests: one-shot HTTP requests and an SSE stream that
// hands out its raw bytes and its events. Every wait ends at its time-out; a wait that runs out
// leaves the stream open.
//
//   auto s = e2e::SseStream::Open(port, {{"Authorization", "Bearer " + secret}});
//   ASSERT_TRUE(s) << s.error().message();
//   auto r = e2e::HttpCall(port, "POST", (*s)->messagesPath(), {{"Authorization", ...}}, body);
//   auto ev = (*s)->nextEvent();  // {"message", "{\"id\":1,...}"}
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace corvane::e2e {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  HeaderList headers;
  std::string body;
  // The first header of that name (case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
};

// Sends one request on a fresh connection (Connection: close) and reads the whole answer.
base::Result<HttpReply> HttpCall(int port, std::string_view method, std::string_view target,
                                 const HeaderList& headers, std::string_view body = {},
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Polls the health endpoint until the HTTP port answers; false when it never does in time.
bool WaitForHttpPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(30));

struct SseEvent {
  std::string event;  // "message" when the event names none
  std::string data;
  bool operator==(const SseEvent&) const = default;
};

class SseStream {
 public:
  // GET target; fails unless the answer is a 200 stream whose first event is "endpoint".
  static base::Result<std::unique_ptr<SseStream>> Open(
      int port, const HeaderList& headers, std::string_view target = "/sse",
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~SseStream();
  SseStream(const SseStream&) = delete;
  SseStream& operator=(const SseStream&) = delete;

  const HttpReply& head() const { return head_; }  // status and headers; no body
  // The de-chunked body bytes read so far, from the first byte of the stream.
  const std::string& bytes() const { return body_; }
  const std::string& sessionID() const { return sessionID_; }
  std::string messagesPath() const { return "/messages?sessionId=" + sessionID_; }

  // The next event after the endpoint event; none at the time-out or when the stream ended.
  std::optional<SseEvent> nextEvent(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void close();

  struct Impl;  // the connection (defined in the .cpp)

 private:
  explicit SseStream(std::unique_ptr<Impl> impl);
  bool readMore(std::chrono::steady_clock::time_point deadline);
  std::optional<SseEvent> nextEventUntil(std::chrono::steady_clock::time_point deadline);
  std::optional<SseEvent> takeEvent();

  std::unique_ptr<Impl> impl_;
  HttpReply head_;
  std::string raw_;           // bytes after the header, not yet de-chunked
  std::string body_;          // de-chunked bytes
  std::size_t eventPos_ = 0;  // start of the first event not yet handed out
  std::string sessionID_;
  bool ended_ = false;
};

// A raw loopback TCP connection for bytes that well-behaved clients never send: half a head, broken
// framing, oversized fields, a request declaring more than it sends. Every wait ends at its time-out.
class RawConnection {
 public:
  static base::Result<std::unique_ptr<RawConnection>> Open(
      int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  base::Status send(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next whole answer on this connection, read by its own framing (a 101 ends at its head).
  base::Result<HttpReply> readReply(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // One masked WebSocket text frame, as a client sends it (after an upgrade on this connection).
  base::Status sendTextFrame(std::string_view payload);
  // Ends the sending side; the server sees the end of the request stream.
  void shutdownWrite();
  // Drops the connection with a reset, whatever is still unsent or unread: the server's read fails.
  void reset();
  // True once the server has ended the connection (end of stream or reset) within the time-out.
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads for `period`, at most `bytesPerSecond`, in eight small reads a second, as a slow reader does:
  // the bytes taken.
  std::size_t readAtRate(std::size_t bytesPerSecond, std::chrono::milliseconds period);
  // Everything read on this connection and not yet handed out.
  const std::string& received() const { return pending_; }

 private:
  RawConnection();
  std::unique_ptr<SseStream::Impl> impl_;
  std::string pending_;  // read and not yet handed out
  bool ended_ = false;
};

}  // namespace corvane::e2e
