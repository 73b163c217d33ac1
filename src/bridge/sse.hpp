#pragma once
// One MCP session over Server-Sent Events: its id and the queue of encoded messages that its
// stream forwards; and the table of open sessions. Asio only; the stream itself is served in sse.cpp.
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <boost/system/error_code.hpp>

#include "base/json.hpp"
#include "base/string_map.hpp"
#include "bridge/rate_limit_api.hpp"

namespace corvane::bridge {

inline constexpr std::size_t kSseQueueSize = 512;
// The most bytes of messages a session's queue holds (a stream that is not read would otherwise hold 512
// screenshots); past it a message is refused as by a full queue.
inline constexpr std::size_t kSseQueueBytes = 64u << 20;
// What a stream that has sent nothing for a while gets: a comment line, which readers of the stream skip,
// and the blank line that ends it. Readers that give up on a body silent for minutes keep the stream.
inline constexpr std::string_view kSseKeepAlive = ": keep-alive\n\n";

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

// One encoded message as it is queued: its text, with long pieces of it kept where they lie in the document
// it was written from (which the message holds) rather than copied into the text.
struct SseMessage {
  SseMessage() = default;
  SseMessage(std::string whole) : text(std::move(whole)) {}  // NOLINT: a message of one piece
  SseMessage(base::SplicedJSON written, base::Json document)
      : text(std::move(written.text)), pieces(std::move(written.pieces)), keep(std::move(document)) {}

  // The rest of a message whose start went out already: text is the chunk's remaining bytes, not a message.
  static SseMessage Rest(std::string bytes) {
    SseMessage m(std::move(bytes));
    m.framed = true;
    return m;
  }
  // The keep-alive comment, written as it is rather than as a message event.
  static SseMessage KeepAlive() {
    SseMessage m{std::string(kSseKeepAlive)};
    m.comment = true;
    return m;
  }

  std::string text;
  std::vector<base::SplicedJSON::Piece> pieces;  // each inserted into text at its offset
  base::Json keep;                               // what the pieces point into
  bool framed = false;                           // see Rest()
  bool comment = false;                          // see KeepAlive()
  // The message's bytes in order: text and pieces taking turns.
  std::vector<std::string_view> parts() const;
  std::size_t size() const;  // of all the parts
  std::string joined() const;
};

class SseSession {
 public:
  SseSession(std::string sessionID, const boost::asio::any_io_executor& executor)
      : id(std::move(sessionID)), executor_(executor), lastSent_(Clock::now().time_since_epoch().count()) {}
  SseSession(const SseSession&) = delete;
  SseSession& operator=(const SseSession&) = delete;
  ~SseSession() {
    if (onLetGo) onLetGo();
  }

  const std::string id;
  // Runs once the last holder lets the session go: its stream and every call still running for it.
  std::function<void()> onLetGo;

  // Queues one encoded message without waiting; false when the queue is full (by count or by bytes). While
  // the stream waits with nothing queued, a message it would send in one chunk goes out at once on the
  // stream's socket, as far as the socket takes it: on the thread that made the answer, without waking the
  // stream.
  bool offer(SseMessage message);
  bool offer(std::string message) { return offer(SseMessage(std::move(message))); }
  // The next message if one is queued already; none once closed.
  std::optional<SseMessage> tryNextMessage();
  // The same, joined into one text (for tests and draining).
  std::optional<std::string> tryNext();
  // Ends the queue once the stream has ended: later offers fail, and closed() says why. A waiting
  // waitReady() completes.
  void close();
  bool closed() const { return closed_.load(); }
  // Lets offer() send on the stream's socket (its native handle) from now on; the stream has written
  // everything before. The handle is let go by detachDirect(), which must come before the socket closes
  // (it waits for a send under way), and by close().
  void attachDirect(std::intptr_t native);
  void detachDirect();
  // Completes once a message is queued or the queue is closed (at once when either holds already). One
  // waiter at a time: the stream's task.
  template <class Token>
  auto waitReady(Token&& token);

  using Clock = std::chrono::steady_clock;
  // When the stream last sent bytes (or the session began): the stream's task after each write, and an
  // offer that sent at once.
  Clock::time_point lastSent() const { return Clock::time_point(Clock::duration(lastSent_.load())); }
  void noteSent() { lastSent_.store(Clock::now().time_since_epoch().count()); }
  // Queues the keep-alive comment if the stream waits with nothing queued and has sent nothing since
  // `silentSince`; false otherwise (a stream that is writing is not silent).
  bool offerKeepAlive(Clock::time_point silentSince);

 private:
  // A queue of its own rather than a channel: an open stream holds no buffer until a message comes, and a
  // waiting stream holds one small handler.
  void wake(std::unique_lock<std::mutex>& lock);

  boost::asio::any_io_executor executor_;
  std::mutex mu_;
  std::vector<SseMessage> queue_;  // from head_ on
  std::size_t head_ = 0;
  std::size_t queuedBytes_ = 0;  // of the messages from head_ on
  // In an optional: the handler's own move assignment wraps the handler again instead of moving it.
  std::optional<boost::asio::any_completion_handler<void()>> waiter_;
  boost::asio::any_io_executor waiterExecutor_;
  static constexpr std::intptr_t kNoSocket = -1;
  std::intptr_t direct_ = kNoSocket;  // mu_
  std::atomic<bool> closed_{false};
  std::atomic<Clock::rep> lastSent_;
};

template <class Token>
auto SseSession::waitReady(Token&& token) {
  return boost::asio::async_initiate<Token, void()>(
      [this](auto handler) {
        // Resumed on its own executor, never inside offer(), and kept on the thread that queued the message.
        auto ex =
            boost::asio::prefer(boost::asio::require(boost::asio::get_associated_executor(handler, executor_),
                                                     boost::asio::execution::blocking.never),
                                boost::asio::execution::relationship.continuation);
        std::unique_lock lock(mu_);
        // A second waiter would overwrite the first, whose stream then never wakes.
        assert(!waiter_);
        waiter_.emplace(std::move(handler));
        waiterExecutor_ = std::move(ex);
        if (closed_.load() || head_ < queue_.size()) wake(lock);
      },
      token);
}

// The open sessions by id, from the moment a stream opens until it ends, and the posted-message window each
// session has in the limiter. The table is changed only by a stream's start and end; every posted message
// finds its session here under the shared lock.
class SseSessionRegistry {
 public:
  SseSessionRegistry() = default;
  SseSessionRegistry(const SseSessionRegistry&) = delete;
  SseSessionRegistry& operator=(const SseSessionRegistry&) = delete;

  void add(std::shared_ptr<SseSession> session);
  void remove(std::string_view id);
  // None when no open session has the id.
  std::shared_ptr<SseSession> find(std::string_view id) const;
  std::size_t count() const;
  // Closes every open session's queue (the record stops): a stream waiting on its queue wakes and ends.
  // The sessions stay in the table until their streams end.
  void closeAll();
  // The open sessions whose streams have sent nothing since `cutoff`, and the earliest time at which any
  // other one last sent (none: the time point's maximum), when the next of them may fall silent.
  struct Silent {
    std::vector<std::shared_ptr<SseSession>> sessions;
    SseSession::Clock::time_point nextLastSent = SseSession::Clock::time_point::max();
  };
  Silent silentSince(SseSession::Clock::time_point cutoff) const;

  // Counts one posted message in the session's window.
  RateDecision admitMessage(std::string_view sessionID);
  // Forgets the session's window once nothing uses the session any more.
  void releaseMessageWindow(std::string_view sessionID);

 private:
  mutable std::shared_mutex mu_;  // guards sessions_; the limiter has a lock of its own
  base::StringMap<std::shared_ptr<SseSession>> sessions_;
  RateLimiter messageLimiter_{kMessageRateLimit, kMessageRateWindowMs};  // keyed "sse:" + session id
};

// The 202 of a posted message whose task may answer before the posting side sends it: whichever comes first
// sends it, the task before its first answer, or the posting side once the task first waits (for a call
// for the extension that is when its frame has been handed to the link's socket, which then does not wait
// for the 202's own send). Both run on the posting connection's executor.
class PostAck {
 public:
  PostAck(std::intptr_t socket, std::string bytes) : socket_(socket), bytes_(std::move(bytes)) {}
  // Hands the bytes to the socket, as far as it takes them at once, the first time only.
  void send();
  const std::string& bytes() const { return bytes_; }
  // What the socket took (none: it failed); valid once send() ran.
  std::optional<std::size_t> taken() const { return taken_; }

 private:
  std::intptr_t socket_;
  std::string bytes_;
  bool sent_ = false;
  std::optional<std::size_t> taken_;
};

class HttpExchange;

// A stream's task: writes the session's queued messages to the stream, each one chunk, until the queue is
// closed or the wait is cancelled (the peer left).
boost::asio::awaitable<void> ForwardMessages(HttpExchange& ex, SseSession& session);

// 32 lower-case hex digits from the secure random source (the clock when that fails).
std::string generateSessionID();

}  // namespace corvane::bridge
