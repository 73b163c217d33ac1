// The extension link: the signed hello, the read loop with heartbeats and replies, and requests
// matched to their replies by id.
#include "bridge/websocket.hpp"

#include <algorithm>
#include <cassert>
#include <deque>
#include <limits>
#include <mutex>
#include <stdexcept>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/websocket.hpp>

#include "base/spare_texts.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "bridge/auth.hpp"
#include "bridge/continuation.hpp"
#include "bridge/http_server.hpp"

namespace corvane::bridge {

namespace websocket = beast::websocket;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadLimit = 33554432;  // 32 MiB per message
// Any page on the machine can open the port: before its hello is verified a peer gets one small message.
constexpr std::size_t kHelloLimit = 65536;
// Connections held at once that have not said a verified hello: far more than one extension ever opens, far
// fewer than the descriptors a process has.
constexpr std::size_t kAwaitingHelloLimit = 64;
// Opening and closing handshakes; a peer that never answers our close frame is cut off after this.
constexpr auto kHandshakeTimeout = std::chrono::seconds(5);
constexpr std::string_view kShutdownReason = "server shutting down";
constexpr std::string_view kSessionCompatText = "agentcontextsbysession is not defined";

// Completions resume the waiting task on the thread that completes them, where that is this one.
constexpr auto kTuple = AsContinuation(asio::as_tuple(asio::use_awaitable));

// The executor of an accepted connection: its own strand (see the HTTP server's accept loop).
using ConnStrand = decltype(asio::make_strand(asio::prefer(std::declval<asio::io_context&>().get_executor(),
                                                           asio::execution::relationship.continuation)));

// The connection's state is kept by its strand alone, without a lock.
[[maybe_unused]] bool OnStrand(const asio::any_io_executor& ex) {
  const auto* strand = ex.target<ConnStrand>();
  return strand != nullptr && strand->running_in_this_thread();
}

// A message read straight into a text, whose room for the next bytes is not zero-filled first: the room
// for a 5 MiB reply would otherwise be written twice, once with zeros and once by the socket.
class UnfilledTextBuffer {
 public:
  using const_buffers_type = asio::const_buffer;
  using mutable_buffers_type = asio::mutable_buffer;

  explicit UnfilledTextBuffer(std::string& text) : text_(&text), size_(text.size()) {}

  std::size_t size() const { return size_; }
  std::size_t max_size() const { return text_->max_size(); }
  std::size_t capacity() const { return text_->capacity(); }
  const_buffers_type data() const { return {text_->data(), size_}; }
  mutable_buffers_type prepare(std::size_t n) {
    if (n > max_size() - size_) throw std::length_error("websocket message too large");
    if (size_ + n > text_->capacity() && size_ + n >= base::kSpareTextMin) {
      // A large message is read into room written before, whichever thread reads it.
      std::string room = base::TakeSpareText(size_ + n);
      room.append(*text_, 0, size_);
      text_->swap(room);
    }
    // Every byte of the room is written by the read before it is committed and read.
    text_->resize_and_overwrite(size_ + n, [](char*, std::size_t k) { return k; });
    return {text_->data() + size_, n};
  }
  void commit(std::size_t n) {
    size_ += std::min(n, text_->size() - size_);
    text_->resize(size_);
  }
  void consume(std::size_t n) {
    n = std::min(n, size_);
    text_->erase(0, n);
    size_ -= n;
  }

 private:
  std::string* text_;
  std::size_t size_;
};

}  // namespace

// ---- WakeSignal, ReplyQueue ----

// A closed channel completes every receive at once, which makes it a broadcast that fires once.
WakeSignal::WakeSignal(asio::any_io_executor ex) : ch_(std::move(ex), 0) {}

void WakeSignal::fire() {
  if (!fired_.exchange(true)) ch_.close();
}

asio::awaitable<bool> WakeSignal::waitUntil(Clock::time_point deadline) {
  if (fired()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  auto which = co_await (ch_.async_receive(kTuple) || timer.async_wait(kTuple));
  co_return which.index() == 0;
}

ReplyQueue::ReplyQueue(asio::any_io_executor ex) : ch_(std::move(ex), 1) {}

bool ReplyQueue::put(ExtensionReply reply) {
  return ch_.try_send(boost::system::error_code{}, std::move(reply));
}

void ReplyQueue::abandon() { ch_.try_send(asio::error::connection_aborted, ExtensionReply{}); }

void ReplyQueue::expire() { ch_.try_send(asio::error::timed_out, ExtensionReply{}); }

asio::awaitable<std::optional<ExtensionReply>> ReplyQueue::waitFor(std::shared_ptr<ReplyQueue> queue,
                                                                   ReplyDeadlines& deadlines,
                                                                   Clock::duration timeout, bool* abandoned) {
  auto key = deadlines.add(queue, Clock::now() + timeout);
  auto [ec, raw] = co_await queue->ch_.async_receive(kTuple);
  deadlines.remove(key);
  if (ec == asio::error::connection_aborted && abandoned) *abandoned = true;
  if (ec) co_return std::nullopt;
  co_return std::move(raw);
}

ReplyDeadlines::Key ReplyDeadlines::add(const std::shared_ptr<ReplyQueue>& queue,
                                        Clock::time_point deadline) {
  std::lock_guard lock(mu_);
  Key key{deadline, ++next_};
  due_.emplace(key, queue);
  if (!armed_ || deadline < armedAt_) armLocked(deadline);
  return key;
}

void ReplyDeadlines::remove(const Key& key) {
  std::lock_guard lock(mu_);
  assert(key.second != 0 && key.second <= next_ && "a wait is removed only after it was filed");
  due_.erase(key);  // the timer stays armed: firing early with nothing due costs one wake-up
}

void ReplyDeadlines::armLocked(Clock::time_point at) {
  armed_ = true;
  armedAt_ = at;
  timer_.expires_at(at);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) fire();
  });
}

void ReplyDeadlines::fire() {
  std::vector<std::shared_ptr<ReplyQueue>> expired;
  {
    std::lock_guard lock(mu_);
    armed_ = false;
    const auto now = Clock::now();
    while (!due_.empty() && due_.begin()->first.first <= now) {
      if (auto queue = due_.begin()->second.lock()) expired.push_back(std::move(queue));
      due_.erase(due_.begin());
    }
    if (!due_.empty()) armLocked(due_.begin()->first.first);
  }
  for (const auto& queue : expired) queue->expire();
}

// ---- Messages and frames ----

std::optional<ExtensionMessage> DecodeExtensionMessage(std::string_view raw, base::TextIndex* index) {
  // A message must be one value and nothing else; the scan that proves it is the only one of its bytes.
  base::TextIndex own;
  base::TextIndex& facts = index != nullptr ? *index : own;
  if (!base::IndexJSON(raw, facts)) return std::nullopt;
  auto m = base::DecodeIndexed<ExtensionMessage>(raw, facts);
  if (!m) return std::nullopt;
  return std::move(*m);
}

std::string HelloPayload(const ExtensionMessage& hello) {
  return signedPayloadJSON({"type", hello.type, "agent", hello.agent, "version", hello.version});
}

std::string HeartbeatPayload() { return signedPayloadJSON({"type", "heartbeat"}); }

std::string ReplyPayload(std::int64_t id, const base::RawSpan& result) {
  base::Json value = result.empty() ? base::Json(nullptr) : base::RawValue(std::string(result.text));
  return signedPayloadJSON({"id", id, "result", std::move(value)});
}

std::string RequestPayload(std::int64_t id, std::string_view action, const base::Json& params) {
  // The signed payload's text, without copying the params into its items.
  std::string out = "{\"id\":";
  out += marshalBridgePayload(id);
  out += ",\"action\":";
  out += marshalBridgePayload(std::string(action));
  out += ",\"params\":";
  out += marshalBridgePayload(params);
  out += '}';
  return out;
}

base::Result<std::string> ExtensionRequestFrameText(std::string_view secret, std::int64_t id,
                                                    std::string_view action, const base::Json& params,
                                                    std::int64_t timestamp) {
  std::string signature = signPayload(secret, RequestPayload(id, action, params), timestamp);
  // Keys in the order the document's map would sort them.
  base::JsonWriter w;
  w.beginObject();
  w.key("action");
  w.string(action);
  w.key("id");
  w.integer(id);
  w.key("params");
  w.value(params);
  w.key("signature");
  w.string(signature);
  w.key("timestamp");
  w.integer(timestamp);
  w.endObject();
  return w.take();
}

std::string DescribeExtensionMessage(const std::optional<ExtensionMessage>& m, std::size_t bytes) {
  if (!m) return fmt::format("undecodable message ({} bytes)", bytes);
  if (m->type != "heartbeat" && m->type != "hello" && m->id) {
    return fmt::format("reply id={} ({} bytes)", *m->id, bytes);
  }
  if (m->type.empty()) return fmt::format("message without type or id ({} bytes)", bytes);
  // The type is the peer's text: quoted and cut, so that it cannot forge or flood log lines.
  return fmt::format("type {} ({} bytes)", base::Quote(base::CutBytesUTF8(m->type, 64)), bytes);
}

bool ExtensionLink::containsSessionCompatError(std::string_view raw, const base::TextIndex* index) {
  if (raw.empty()) return false;
  if (index == nullptr) return base::ContainsLower(raw, kSessionCompatText);
  // Nothing lowers to a space or a quote: the phrase lies neither in nor across a text without a space (a
  // screenshot's base64), so only the rest is looked at.
  static_assert(kSessionCompatText.find(' ') != std::string_view::npos &&
                kSessionCompatText.find('"') == std::string_view::npos);
  std::size_t from = 0;
  for (const auto& text : index->texts) {
    if (!text.spaceless) continue;
    const auto open = static_cast<std::size_t>(text.open - raw.data());
    if (base::ContainsLower(raw.substr(from, open - from), kSessionCompatText)) return true;
    from = static_cast<std::size_t>(text.end - raw.data());
  }
  return base::ContainsLower(raw.substr(from), kSessionCompatText);
}

// ---- One connection ----

// Reads run in the connection's own task; writes come from any task and are queued on the connection's
// strand, where one write chain sends them one after another, each frame whole.
class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(std::shared_ptr<HttpConnection> http, std::chrono::milliseconds writeTimeout)
      : http_(std::move(http)), ws_(http_->stream), writeTimeout_(writeTimeout) {}

  asio::any_io_executor executor() { return ws_.get_executor(); }
  const HttpConnection* connection() const { return http_.get(); }

  asio::awaitable<beast::error_code> accept(http::request<http::empty_body>& req) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kHandshakeTimeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(kReadLimit);
    auto [ec] = co_await ws_.async_accept(req, kTuple);
    ws_.text(true);
    co_return ec;
  }

  // Strand only: the next whole message, whatever its type.
  asio::awaitable<beast::error_code> readJSON(std::string& out) {
    assert(OnStrand(executor()));
    // Read straight into the text that is handed on: no second copy of a large reply.
    out.clear();
    UnfilledTextBuffer buffer(out);
    [[maybe_unused]] auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
    if (ec) out.clear();
    co_return ec;
  }

  // Strand only: the first message, refused past `limit` bytes or once expireFirstRead() ran. Read piece by
  // piece, so that a peer's declared length never decides what is held.
  asio::awaitable<beast::error_code> readFirst(std::string& out, std::size_t limit) {
    assert(OnStrand(executor()));
    auto ec = co_await readFirstPieces(out, limit);
    firstReadDone_ = true;
    co_return ec;
  }
  // Strand only: the first message is overdue; the pending read ends with the close that starts. Once the
  // read has ended it does nothing: a deadline that expired as the message came has its handler queued
  // already, and no cancel recalls it.
  void expireFirstRead() {
    assert(OnStrand(executor()));
    if (firstReadDone_) return;
    firstReadExpired_ = true;
    asio::co_spawn(executor(), close(shared_from_this(), std::string(kShutdownReason)), asio::detached);
  }

  // Strand only: status 1001 with the reason, then the socket is dropped; a failed or closed stream makes
  // the handshake a no-op. The stream takes one close at a time: a close already under way finishes the
  // job, and a later one returns at once.
  asio::awaitable<void> close(std::string_view reason) {
    co_await close(shared_from_this(), std::string(reason));
  }

  bool registered = false;    // strand only: was made current once
  bool unregistered = false;  // strand only: taken off again for good
  bool ended = false;         // guarded by the link's pendingMu_: no request is filed for it any more

  // Strand only: drops the socket, whatever state the stream is in.
  void shutdown() {
    assert(OnStrand(executor()));
    beast::error_code ec;
    http_->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    http_->stream.socket().close(ec);
  }

  // Any task: one text message, queued behind those before it; the completion gets this frame's own result.
  template <class Token>
  auto writeText(std::string text, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code)>(
        [](auto done, std::shared_ptr<WsConn> self, std::string text) {
          auto ex = self->executor();
          asio::dispatch(ex,
                         [self = std::move(self), frame = Frame{std::move(text), std::move(done)}]() mutable {
                           self->queueFrame(std::move(frame));
                         });
        },
        token, shared_from_this(), std::move(text));
  }

 private:
  struct Frame {
    std::string text;
    asio::any_completion_handler<void(beast::error_code)> done;
  };

  // The stream takes one write at a time, and a frame must go out whole: frames wait in frames_, and the
  // one at the front is being written. All of it, and the close of the socket (shutdown()), runs on the
  // strand, so no close lands inside a write. The write chain holds the connection, and with it the socket
  // object: once closed, it keeps no handle, and a frame whose turn comes after the close fails on it
  // rather than being written to a socket the system has given the number to.
  void queueFrame(Frame frame) {
    assert(OnStrand(executor()));
    frames_.push_back(std::move(frame));
    if (frames_.size() == 1) writeFront();
  }
  void writeFront() {
    writeStarted_ = Clock::now();
    armGuard();
    ws_.async_write(
        asio::buffer(frames_.front().text),
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->frameWritten(ec); });
  }
  void frameWritten(beast::error_code ec) {
    assert(OnStrand(executor()));
    Frame written = std::move(frames_.front());
    frames_.pop_front();
    // The next frame starts before this one's caller resumes, which may queue another.
    if (!frames_.empty()) writeFront();
    auto ex = asio::get_associated_executor(written.done, executor());
    asio::dispatch(ex, [done = std::move(written.done), ec]() mutable { std::move(done)(ec); });
  }

  // Strand only. A peer that stops reading would hold every later frame: a frame not out within the time
  // limit drops the socket, which fails the write and ends the read loop. One timer serves every frame:
  // it is armed when none is, and on firing it looks at the frame being written now.
  void armGuard() {
    assert(OnStrand(executor()));
    if (guardArmed_) return;
    guardArmed_ = true;
    guard_.expires_at(writeStarted_ + writeTimeout_);
    guard_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto c = weak.lock();
      if (!c) return;
      assert(OnStrand(c->executor()));
      c->guardArmed_ = false;
      if (ec || c->frames_.empty()) return;
      if (Clock::now() >= c->writeStarted_ + c->writeTimeout_) c->shutdown();
      else c->armGuard();
    });
  }

  asio::awaitable<beast::error_code> readFirstPieces(std::string& out, std::size_t limit) {
    char piece[8192];
    out.clear();
    for (;;) {
      auto [ec, n] = co_await ws_.async_read_some(asio::buffer(piece), kTuple);
      if (firstReadExpired_) co_return beast::error::timeout;
      if (ec) co_return ec;
      if (out.size() + n > limit) co_return websocket::error::message_too_big;
      out.append(piece, n);
      if (ws_.is_message_done()) co_return beast::error_code{};
    }
  }

  static asio::awaitable<void> close(std::shared_ptr<WsConn> self, std::string reason) {
    assert(OnStrand(self->executor()));
    if (self->closing_) co_return;
    self->closing_ = true;
    auto [ec] = co_await self->ws_.async_close(
        websocket::close_reason(websocket::close_code::going_away, reason), kTuple);
    (void)ec;
    self->shutdown();
  }

  std::shared_ptr<HttpConnection> http_;  // owns the socket
  websocket::stream<beast::tcp_stream&> ws_;
  std::chrono::milliseconds writeTimeout_;
  // Strand only.
  std::deque<Frame> frames_;        // queued to be written, the front one being written
  Clock::time_point writeStarted_;  // of the frame being written
  asio::steady_timer guard_{ws_.get_executor()};
  bool guardArmed_ = false;
  bool firstReadExpired_ = false;
  bool firstReadDone_ = false;
  bool closing_ = false;
};

// ---- The link ----

ExtensionLink::ExtensionLink(std::string secret, base::Logger& logger, asio::any_io_executor executor,
                             const LinkTimeouts& timeouts, std::function<void()> onActivity)
    : secret_(std::move(secret)),
      logger_(logger),
      executor_(std::move(executor)),
      timeouts_(timeouts),
      onActivity_(std::move(onActivity)),
      replyDeadlines_(executor_) {}

ExtensionLink::~ExtensionLink() = default;

void ExtensionLink::admitConnection(const std::shared_ptr<HttpConnection>& conn) {
  std::shared_ptr<HttpConnection> oldest;
  {
    std::lock_guard lock(awaitingMu_);
    std::erase_if(awaitingHello_, [](const auto& c) { return c.expired(); });
    awaitingHello_.push_back(conn);
    if (awaitingHello_.size() > kAwaitingHelloLimit) {
      oldest = awaitingHello_.front().lock();
      awaitingHello_.pop_front();
    }
  }
  // Closed on its own strand, whatever it waits for: its head, the handshake or the hello.
  if (oldest) asio::post(oldest->stream.get_executor(), [oldest] { oldest->closeSocket(); });
}

void ExtensionLink::helloVerified(const HttpConnection* conn) {
  std::lock_guard lock(awaitingMu_);
  std::erase_if(awaitingHello_, [conn](const auto& c) {
    auto held = c.lock();
    return !held || held.get() == conn;
  });
}

asio::awaitable<void> ExtensionLink::handleWSUpgrade(HttpExchange& ex) {
  auto conn = std::make_shared<WsConn>(ex.release(), timeouts_.write);
  std::string failure;
  try {
    co_await serveExtensionLink(ex, conn);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (failure.empty()) co_return;
  // Whatever the peer's bytes made escape ends this link only.
  logger_.logf("extension link failed: {}", failure);
  if (conn->registered) endLink(conn);
  conn->shutdown();
}

asio::awaitable<void> ExtensionLink::serveExtensionLink(HttpExchange& ex, std::shared_ptr<WsConn> conn) {
  // No origin check and no subprotocols: the signed hello is what admits a peer.
  if (auto ec = co_await conn->accept(ex.message())) {
    logger_.logf("ws accept failed: {}", ec.message());
    conn->shutdown();
    co_return;
  }
  logger_.logf("extension connected from {}, awaiting auth", ex.req.remoteAddress);

  auto refuse = [&](std::string line) -> asio::awaitable<void> {
    logger_.log(line);
    co_await conn->close(kShutdownReason);
  };

  // Until the hello is verified the peer may be any page on the machine: one small message, soon.
  auto overdue = [weak = std::weak_ptr<WsConn>(conn)] {
    if (auto c = weak.lock()) c->expireFirstRead();
  };
  asio::steady_timer helloDeadline(conn->executor());
  helloDeadline.expires_after(timeouts_.hello);
  helloDeadline.async_wait([overdue](beast::error_code ec) {
    if (!ec) overdue();
  });
  std::string first;
  auto readError = co_await conn->readFirst(first, kHelloLimit);
  // As when the deadline expires just as the message comes: its handler runs after the read.
  if (helloDeadlineMeetsReadForTest_.load(std::memory_order_relaxed)) asio::post(conn->executor(), overdue);
  helloDeadline.cancel();
  if (readError) {
    co_await refuse(fmt::format("extension auth: failed to read first message: {}", readError.message()));
    co_return;
  }
  auto hello = DecodeExtensionMessage(first);
  if (!hello || hello->type != "hello") {
    co_await refuse("extension auth: first message must be hello");
    co_return;
  }
  // A stale timestamp fails here exactly like a wrong secret.
  if (!verifySignature(secret_, HelloPayload(*hello), hello->signature, hello->timestamp,
                       base::NowUnixMillis())) {
    co_await refuse("extension auth failed: invalid signature");
    co_return;
  }
  helloVerified(conn->connection());
  logger_.logf("extension authenticated: agent={} version={}", hello->agent, hello->version);
  registerExtension(conn);

  for (;;) {
    std::string raw;
    auto ec = co_await conn->readJSON(raw);
    if (onActivity_) onActivity_();
    if (ec) {
      logger_.logf("extension read error (disconnect cause): {}", ec.message());
      break;
    }
    if (!co_await handleExtensionMessage(conn, std::move(raw))) break;
  }
  endLink(conn);
  co_await conn->close(kShutdownReason);
}

void ExtensionLink::registerExtension(const std::shared_ptr<WsConn>& conn) {
  assert(OnStrand(conn->executor()) && !conn->registered);
  std::shared_ptr<WakeSignal> fired;
  {
    std::lock_guard lock(connMu_);
    conn_ = conn;
    fired = std::move(nextRegistration_);
    nextRegistration_ = std::make_shared<WakeSignal>(executor_);
  }
  conn->registered = true;
  if (fired) fired->fire();
}

void ExtensionLink::unregisterExtension(const std::shared_ptr<WsConn>& conn) {
  {
    std::lock_guard lock(connMu_);
    if (conn_ == conn) conn_.reset();
  }
  logger_.log("extension disconnected");
}

void ExtensionLink::endLink(const std::shared_ptr<WsConn>& conn) {
  assert(OnStrand(conn->executor()) && conn->registered);
  // Once: no new request goes to this link, and those waiting on it fail now, not at their time-out.
  if (conn->unregistered) return;
  conn->unregistered = true;
  unregisterExtension(conn);
  failPending(conn.get());
}

std::int64_t ExtensionLink::addPending(WsConn& conn, const std::shared_ptr<ReplyQueue>& queue) {
  std::lock_guard lock(pendingMu_);
  if (conn.ended) return 0;
  const std::int64_t id = nextID_.fetch_add(1) + 1;
  pending_.emplace(id, PendingRequest{queue, &conn});
  return id;
}

void ExtensionLink::removePending(std::int64_t id) {
  std::lock_guard lock(pendingMu_);
  pending_.erase(id);
}

void ExtensionLink::failPending(WsConn* conn) {
  std::vector<std::shared_ptr<ReplyQueue>> waiting;
  {
    std::lock_guard lock(pendingMu_);
    conn->ended = true;
    std::erase_if(pending_, [&](auto& entry) {
      if (entry.second.conn != conn) return false;
      waiting.push_back(std::move(entry.second.queue));
      return true;
    });
  }
  for (const auto& q : waiting) q->abandon();
}

asio::awaitable<bool> ExtensionLink::handleExtensionMessage(const std::shared_ptr<WsConn>& conn,
                                                            std::string raw) {
  base::TextIndex index;
  auto m = DecodeExtensionMessage(raw, &index);
  logger_.logf("extension message received: {}", DescribeExtensionMessage(m, raw.size()));
  if (!m) co_return true;
  if (m->type == "heartbeat") {
    if (verifySignature(secret_, HeartbeatPayload(), m->signature, m->timestamp, base::NowUnixMillis()))
      co_return true;
    logger_.log("extension heartbeat signature verification failed");
    // Off the table before the close handshake, which may take the peer seconds: a call made meanwhile waits
    // for the next link instead of going to this one.
    endLink(conn);
    co_await conn->close("Invalid heartbeat signature");
    co_return false;
  }
  if (m->type == "hello" || !m->id) co_return true;
  std::int64_t id = *m->id;
  if (!verifyReplySignature(secret_, id, m->result, m->signature, m->timestamp, base::NowUnixMillis(),
                            &index)) {
    logger_.logf("extension response signature verification failed for id={}", id);
    co_return true;
  }
  std::shared_ptr<ReplyQueue> queue;
  {
    std::lock_guard lock(pendingMu_);
    if (auto it = pending_.find(id); it != pending_.end()) {
      queue = std::move(it->second.queue);
      pending_.erase(it);
    }
  }
  // Never sent, already answered or timed out: dropped without a word.
  if (queue) queue->put(ExtensionReply{std::move(raw), std::move(index)});
  co_return true;
}

asio::awaitable<base::Result<ExtensionReply>> ExtensionLink::sendToExtension(std::string action,
                                                                             base::Json params) {
  const auto deadline = Clock::now() + timeouts_.connect;
  std::shared_ptr<WsConn> conn;
  auto queue = std::make_shared<ReplyQueue>(executor_);
  std::int64_t id = 0;
  for (;;) {
    std::shared_ptr<WakeSignal> registered;
    {
      std::lock_guard lock(connMu_);
      if (!nextRegistration_) nextRegistration_ = std::make_shared<WakeSignal>(executor_);
      conn = conn_;
      registered = nextRegistration_;
    }
    // A link that ended since it was read is already unregistered: wait for the next.
    if (conn && (id = addPending(*conn, queue)) != 0) break;
    // Read together with conn_, so a registration after the read still fires this one.
    if (!co_await registered->waitUntil(deadline)) co_return base::Fail("extension not connected");
  }

  auto frame = ExtensionRequestFrameText(secret_, id, action, params, base::NowUnixMillis());
  if (!frame) {
    removePending(id);
    co_return std::unexpected(base::Error::Wrap("write to extension: ", frame.error()));
  }
  auto [written] = co_await conn->writeText(std::move(*frame), kTuple);
  if (written) {
    removePending(id);
    co_return std::unexpected(base::Error::Wrap("write to extension: ", base::Error(written.message())));
  }
  bool abandoned = false;
  auto reply = co_await ReplyQueue::waitFor(queue, replyDeadlines_, timeouts_.reply, &abandoned);
  if (reply) co_return std::move(*reply);

  removePending(id);
  if (abandoned) co_return base::Fail("extension disconnected before replying");
  asio::co_spawn(executor_, ReplyQueue::waitFor(std::move(queue), replyDeadlines_, timeouts_.drain),
                 asio::detached);
  co_return base::Fail(
      fmt::format("extension command timeout after {}s",
                  std::chrono::duration_cast<std::chrono::seconds>(timeouts_.reply).count()));
}

asio::awaitable<base::Result<ExtensionReply>> ExtensionLink::sendToExtensionWithSessionCompat(
    std::string action, base::Json params) {
  auto first = co_await sendToExtension(action, params);
  if (!first || !containsSessionCompatError(first->raw, &first->index)) co_return first;
  // Older extensions fail on a session id they cannot route: one resend without it.
  if (!params.is_object() || !params.contains("sessionId")) co_return first;
  base::Json without = params;
  without.erase("sessionId");
  co_return co_await sendToExtension(std::move(action), std::move(without));
}

bool ExtensionLink::extensionConnected() const {
  std::lock_guard lock(connMu_);
  return conn_ != nullptr;
}

}  // namespace corvane::bridge
