#pragma once
// The extension link: the link itself (ExtensionLink), and its parts that need no socket: the one-shot
// wake-up signal, the reply queue, the messages the extension sends, the signed payloads and the request
// frame. The connection (WsConn) lives in websocket.cpp, the only file of the link that includes Beast.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/logger.hpp"
#include "bridge/server.hpp"

namespace corvane::bridge {

// Fires once and wakes every task that waits on it, whatever its executor. Thread-safe.
class WakeSignal {
 public:
  explicit WakeSignal(boost::asio::any_io_executor ex);
  void fire();  // a second call does nothing
  bool fired() const { return fired_.load(); }
  // True when the signal fired before the deadline (also when it had fired before the call).
  boost::asio::awaitable<bool> waitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  std::atomic<bool> fired_{false};
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

class ReplyQueue;

// A reply as its read loop verified it: the whole message, and what the one scan of it learnt, so that
// the call it answers reads it without scanning it again. The index points into raw's bytes: raw may be
// moved, not changed.
struct ExtensionReply {
  std::string raw;
  base::TextIndex index;
};

// One timer for the reply waits of every written request and the drains of those that timed out: a wait
// files its deadline and takes it back when its reply comes, and the timer, armed for the earliest, expires
// the waits that are due. Waits of one length never move it earlier, so no request arms or cancels it
// while no drain is filed.
class ReplyDeadlines {
 public:
  using Key = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;
  explicit ReplyDeadlines(boost::asio::any_io_executor ex) : timer_(std::move(ex)) {}
  Key add(const std::shared_ptr<ReplyQueue>& queue, std::chrono::steady_clock::time_point deadline);
  void remove(const Key& key);  // a no-op once the wait has been expired

 private:
  void armLocked(std::chrono::steady_clock::time_point at);
  void fire();

  std::mutex mu_;  // guards everything below, the timer too
  std::map<Key, std::weak_ptr<ReplyQueue>> due_;
  std::uint64_t next_ = 0;
  boost::asio::steady_timer timer_;
  bool armed_ = false;
  std::chrono::steady_clock::time_point armedAt_;
};

// Room for one raw reply message. Putting never blocks. Thread-safe.
class ReplyQueue {
 public:
  explicit ReplyQueue(boost::asio::any_io_executor ex);
  bool put(ExtensionReply reply);  // false when a reply is already there
  // No reply can come any more (its link ended): a waiter wakes at once. A reply already there stays.
  void abandon();
  // The reply, or none when the time runs out first or the queue was abandoned (then *abandoned). Timed by
  // the deadlines' one timer.
  static boost::asio::awaitable<std::optional<ExtensionReply>> waitFor(
      std::shared_ptr<ReplyQueue> queue, ReplyDeadlines& deadlines,
      std::chrono::steady_clock::duration timeout, bool* abandoned = nullptr);
  // The time is up: a waiter wakes with none. A reply already there stays.
  void expire();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ExtensionReply)> ch_;
};

// One message from the extension with every key that a hello, a heartbeat or a reply carries.
struct ExtensionMessage {
  std::string type;
  std::string agent;
  std::string version;
  std::string signature;
  std::int64_t timestamp = 0;
  std::optional<std::int64_t> id;  // none when absent or null
  base::RawSpan result;            // in the decoded text; empty when absent, "null" when null

  static constexpr auto jsonFields() {
    return std::tuple{base::Field("type", &ExtensionMessage::type),
                      base::Field("agent", &ExtensionMessage::agent),
                      base::Field("version", &ExtensionMessage::version),
                      base::Field("signature", &ExtensionMessage::signature),
                      base::Field("timestamp", &ExtensionMessage::timestamp),
                      base::Field("id", &ExtensionMessage::id),
                      base::Field("result", &ExtensionMessage::result)};
  }
};

// None unless the whole text is one JSON object whose known keys have their kinds (a fractional or
// quoted "id", a quoted "timestamp" make it undecodable). The result points into `raw`; so does the index,
// when given, which is filled for raw.
std::optional<ExtensionMessage> DecodeExtensionMessage(std::string_view raw,
                                                       base::TextIndex* index = nullptr);

// The signed payloads of the link, items in the order each message fixes.
std::string HelloPayload(const ExtensionMessage& hello);
std::string HeartbeatPayload();
std::string ReplyPayload(std::int64_t id, const base::RawSpan& result);
std::string RequestPayload(std::int64_t id, std::string_view action, const base::Json& params);

// The request frame's text: {"action","id","params","signature","timestamp"}, signed over RequestPayload,
// keys in sorted order and written with HTML escaping like every frame the core sends, without building
// its document.
base::Result<std::string> ExtensionRequestFrameText(std::string_view secret, std::int64_t id,
                                                    std::string_view action, const base::Json& params,
                                                    std::int64_t timestamp);

// What the read loop logs of a message: its kind (the type, or "reply" with its id) and its size.
// Never its content: replies carry cookies and page text.
std::string DescribeExtensionMessage(const std::optional<ExtensionMessage>& message, std::size_t bytes);

class HttpExchange;
struct HttpConnection;
class WsConn;  // one extension connection

// The link to the extension: the current connection, the requests written to it and waiting for their
// replies, their ids and deadlines. Its state is its own; the server hands it what it needs when it is
// built, and its port and its tool calls go through the methods below. Thread-safe.
class ExtensionLink {
 public:
  // The secret signs and verifies every message; the logger outlives the link. onActivity runs on the
  // connection's thread for every message read.
  ExtensionLink(std::string secret, base::Logger& logger, boost::asio::any_io_executor executor,
                const LinkTimeouts& timeouts, std::function<void()> onActivity);
  ~ExtensionLink();
  ExtensionLink(const ExtensionLink&) = delete;
  ExtensionLink& operator=(const ExtensionLink&) = delete;

  // A connection just accepted on the WebSocket port. Those that have not yet said a verified hello are
  // held up to a limit, past which the oldest of them is closed: a local peer that opens connections and
  // stays silent cannot take the descriptors the extension needs.
  void admitConnection(const std::shared_ptr<HttpConnection>& conn);
  // An upgrade request on the WebSocket port: the handshake, the signed hello, then the read loop until the
  // connection ends. Catches whatever escapes it.
  boost::asio::awaitable<void> handleWSUpgrade(HttpExchange& ex);

  // One request to the current connection (waiting for one if there is none) and its reply, whole.
  boost::asio::awaitable<base::Result<ExtensionReply>> sendToExtension(std::string action, base::Json params);
  // The same; a reply with the session-compatibility error is asked once more without "sessionId".
  boost::asio::awaitable<base::Result<ExtensionReply>> sendToExtensionWithSessionCompat(std::string action,
                                                                                        base::Json params);
  // The index, when given, is raw's own.
  static bool containsSessionCompatError(std::string_view raw, const base::TextIndex* index = nullptr);

  bool extensionConnected() const;

 private:
  friend struct ExtensionLinkTestPeer;

  boost::asio::awaitable<void> serveExtensionLink(HttpExchange& ex, std::shared_ptr<WsConn> conn);
  void registerExtension(const std::shared_ptr<WsConn>& conn);
  // Clears the current connection only when it is the one ending, so a newer one stays current.
  void unregisterExtension(const std::shared_ptr<WsConn>& conn);
  // A registered connection is over: unregistered (once), and the requests waiting on it fail at once.
  void endLink(const std::shared_ptr<WsConn>& conn);
  // Files a request to the connection under a new id, or returns 0 when the connection has ended.
  std::int64_t addPending(WsConn& conn, const std::shared_ptr<ReplyQueue>& queue);
  void removePending(std::int64_t id);  // a no-op once its reply came or its connection ended
  // The connection has ended: no request is filed for it any more, and those waiting on it learn so now.
  void failPending(WsConn* conn);
  // The connection's hello was verified: it no longer counts against the limit of admitConnection.
  void helloVerified(const HttpConnection* conn);
  // One message after the hello; false ends the read loop.
  boost::asio::awaitable<bool> handleExtensionMessage(const std::shared_ptr<WsConn>& conn, std::string raw);

  const std::string secret_;
  base::Logger& logger_;
  const boost::asio::any_io_executor executor_;
  const LinkTimeouts timeouts_;
  const std::function<void()> onActivity_;

  mutable std::mutex connMu_;  // guards conn_ and nextRegistration_
  std::shared_ptr<WsConn> conn_;
  std::shared_ptr<WakeSignal> nextRegistration_;  // fired when the next connection is made current
  std::mutex awaitingMu_;                         // guards awaitingHello_
  // Accepted connections without a verified hello, oldest first; one that has ended is dropped as found.
  std::deque<std::weak_ptr<HttpConnection>> awaitingHello_;
  // A written request waiting for its reply, and the connection it went to, whose end fails it at once.
  struct PendingRequest {
    std::shared_ptr<ReplyQueue> queue;
    const WsConn* conn;
  };
  std::mutex pendingMu_;  // guards pending_ and each connection's `ended`
  std::unordered_map<std::int64_t, PendingRequest> pending_;
  ReplyDeadlines replyDeadlines_;  // times the written requests' reply waits
  std::atomic<std::int64_t> nextID_{1};
  std::atomic<bool> helloDeadlineMeetsReadForTest_{false};  // set by the test peer only
};

}  // namespace corvane::bridge
