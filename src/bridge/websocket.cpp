// The extension link: the signed hello, the read loop with heartbeats and replies, and requests
// matched to their replies by id.
#include "bridge/websocket.hpp"

#include <algorithm>
#include <cassert>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>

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

asio::awaitable<std::optional<ExtensionReply>> ReplyQueue::waitFor(Clock::duration timeout, bool* abandoned) {
  // The time-out arrives through the queue like a reply would: one wait, no second task racing it. The
  // alarm outlives this call, so a timer that fires while the wait ends finds the queue gone, not freed.
  struct Alarm {
    std::mutex mu;
    ReplyQueue* queue;
  };
  auto alarm = std::make_shared<Alarm>();
  alarm->queue = this;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(timeout);
  timer.async_wait([alarm](const boost::system::error_code& ec) {
    if (ec) return;
    std::lock_guard lock(alarm->mu);
    if (alarm->queue != nullptr) alarm->queue->ch_.try_send(asio::error::timed_out, ExtensionReply{});
  });
  auto [ec, raw] = co_await ch_.async_receive(kTuple);
  timer.cancel();
  {
    std::lock_guard lock(alarm->mu);
    alarm->queue = nullptr;
  }
  if (ec == asio::error::connection_aborted && abandoned) *abandoned = true;
  if (ec) co_return std::nullopt;
  co_return std::move(raw);
}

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

std::optional<ExtensionMessage> decodeExtensionMessage(std::string_view raw, base::TextIndex* index) {
  // A message must be one value and nothing else; the scan that proves it is the only one of its bytes.
  base::TextIndex own;
  base::TextIndex& facts = index != nullptr ? *index : own;
  if (!base::IndexJSON(raw, facts)) return std::nullopt;
  auto m = base::DecodeIndexed<ExtensionMessage>(raw, facts);
  if (!m) return std::nullopt;
  return std::move(*m);
}

std::string helloPayload(const ExtensionMessage& hello) {
  return signedPayloadJSON({"type", hello.type, "agent", hello.agent, "version", hello.version});
}

std::string heartbeatPayload() { return signedPayloadJSON({"type", "heartbeat"}); }

std::string replyPayload(std::int64_t id, const base::RawSpan& result) {
  base::Json value = result.empty() ? base::Json(nullptr) : base::RawValue(std::string(result.text));
  return signedPayloadJSON({"id", id, "result", std::move(value)});
}

std::string requestPayload(std::int64_t id, std::string_view action, const base::Json& params) {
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

base::Result<std::string> extensionRequestFrameText(std::string_view secret, std::int64_t id,
                                                    std::string_view action, const base::Json& params,
                                                    std::int64_t timestamp) {
  std::string signature = signPayload(secret, requestPayload(id, action, params), timestamp);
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

std::string describeExtensionMessage(const std::optional<ExtensionMessage>& m, std::size_t bytes) {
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

// Reads run in the connection's own task; writes come from any task and hop onto the connection's
// strand, where they take turns so that each frame goes out whole.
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

  // Strand only: status 1001 with the reason; a failed or closed stream makes this a no-op. A second close
  // waits for the first, since the stream takes one at a time.
  asio::awaitable<void> close(std::string_view reason) {
    co_await close(shared_from_this(), std::string(reason));
  }

  // Any task: a request's reply queue, failed at once if the link ends first. False when it has.
  bool track(const std::shared_ptr<ReplyQueue>& queue) {
    std::lock_guard lock(inflightMu_);
    if (ended_) return false;
    inflight_.insert(queue);
    return true;
  }
  void untrack(const std::shared_ptr<ReplyQueue>& queue) {
    std::lock_guard lock(inflightMu_);
    inflight_.erase(queue);
  }
  // The link is over: every request still waiting on it learns so now, and no new one is taken.
  void end() {
    std::set<std::shared_ptr<ReplyQueue>> waiting;
    {
      std::lock_guard lock(inflightMu_);
      ended_ = true;
      waiting.swap(inflight_);
    }
    for (const auto& q : waiting) q->abandon();
  }

  bool registered = false;    // strand only: was made current once
  bool unregistered = false;  // strand only: taken off again for good

  // Strand only: drops the socket, whatever state the stream is in.
  void shutdown() {
    assert(OnStrand(executor()));
    beast::error_code ec;
    http_->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    http_->stream.socket().close(ec);
  }

  // Any task: one text message.
  asio::awaitable<base::Status> writeText(std::string text) {
    auto ec = co_await asio::co_spawn(executor(), writeOnStrand(shared_from_this(), std::move(text)),
                                      asio::use_awaitable);
    if (ec) co_return base::Fail(ec.message());
    co_return base::Status{};
  }

 private:
  struct Turn {
    explicit Turn(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    bool ready = false;
  };

  // The stream takes one write at a time, and a frame must go out whole. writing_ is set from the moment a
  // writer takes the turn until the last one is done with none waiting: a writer that finds it set files a
  // turn and sleeps on its timer, and a finished writer hands the turn to the first one filed without
  // clearing writing_, so no writer that arrives meanwhile can start between them. All of it, and the
  // close of the socket (shutdown()), runs on the strand, so no close lands inside a write. The writers hold
  // the connection, and with it the socket object: once closed, it keeps no handle, and a writer whose turn
  // comes after the close fails on it rather than writing to a socket the system has given the number to.
  static asio::awaitable<beast::error_code> writeOnStrand(std::shared_ptr<WsConn> self, std::string text) {
    assert(OnStrand(self->executor()));
    if (self->writing_) {
      auto turn = std::make_shared<Turn>(self->executor());
      turn->timer.expires_at(Clock::time_point::max());
      self->waiters_.push_back(turn);
      while (!turn->ready) co_await turn->timer.async_wait(kTuple);
      assert(self->writing_ && "a turn is handed on with writing_ still set");
    } else {
      assert(self->waiters_.empty() && "no writer waits while none writes");
    }
    self->writing_ = true;
    self->writeStarted_ = Clock::now();
    self->armGuard();
    [[maybe_unused]] auto [ec, n] = co_await self->ws_.async_write(asio::buffer(text), kTuple);
    assert(self->writing_);
    if (self->waiters_.empty()) {
      self->writing_ = false;
    } else {
      auto next = std::move(self->waiters_.front());
      self->waiters_.pop_front();
      next->ready = true;  // the turn passes on; writing_ stays set
      next->timer.cancel();
    }
    co_return ec;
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
      if (ec || !c->writing_) return;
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
    if (self->closing_) {
      while (!self->closed_) co_await self->closeDone_.async_wait(kTuple);
      co_return;
    }
    self->closing_ = true;
    auto [ec] = co_await self->ws_.async_close(
        websocket::close_reason(websocket::close_code::going_away, reason), kTuple);
    (void)ec;
    self->closed_ = true;
    self->closeDone_.cancel();
  }

  std::shared_ptr<HttpConnection> http_;  // owns the socket
  websocket::stream<beast::tcp_stream&> ws_;
  std::chrono::milliseconds writeTimeout_;
  // Strand only.
  bool writing_ = false;
  Clock::time_point writeStarted_;  // of the frame being written
  asio::steady_timer guard_{ws_.get_executor()};
  bool guardArmed_ = false;
  std::deque<std::shared_ptr<Turn>> waiters_;
  bool firstReadExpired_ = false;
  bool firstReadDone_ = false;
  bool closing_ = false, closed_ = false;
  asio::steady_timer closeDone_{ws_.get_executor(), Clock::time_point::max()};
  // Requests written to this link and not yet answered.
  std::mutex inflightMu_;
  std::set<std::shared_ptr<ReplyQueue>> inflight_;
  bool ended_ = false;
};

// ---- The link ----

ExtensionLink::ExtensionLink(std::string_view secret, base::Logger& logger, asio::any_io_executor executor,
                             const LinkTimeouts& timeouts, std::function<void()> onActivity)
    : secret_(secret),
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
  conn->end();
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
    conn->shutdown();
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
  auto hello = decodeExtensionMessage(first);
  if (!hello || hello->type != "hello") {
    co_await refuse("extension auth: first message must be hello");
    co_return;
  }
  // A stale timestamp fails here exactly like a wrong secret.
  if (!verifySignature(secret_, helloPayload(*hello), hello->signature, hello->timestamp,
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
  conn->shutdown();
}

void ExtensionLink::registerExtension(const std::shared_ptr<WsConn>& conn) {
  assert(OnStrand(conn->executor()) && !conn->registered);
  std::shared_ptr<WakeSignal> fired;
  {
    std::lock_guard lock(connMu_);
    conn_ = conn;
    connSerial_ = ++registrations_;
    fired = std::move(wait_);
    wait_ = std::make_shared<WakeSignal>(executor_);
  }
  conn->registered = true;
  if (fired) fired->fire();
}

void ExtensionLink::unregisterExtension(const std::shared_ptr<WsConn>& conn) {
  {
    std::lock_guard lock(connMu_);
    if (conn_ == conn) {
      conn_.reset();
      connSerial_ = 0;
    }
  }
  logger_.log("extension disconnected");
}

void ExtensionLink::endLink(const std::shared_ptr<WsConn>& conn) {
  assert(OnStrand(conn->executor()) && conn->registered);
  // Once: no new request goes to this link, and those waiting on it fail now, not at their time-out.
  if (conn->unregistered) return;
  conn->unregistered = true;
  unregisterExtension(conn);
  conn->end();
}

asio::awaitable<bool> ExtensionLink::handleExtensionMessage(const std::shared_ptr<WsConn>& conn,
                                                            std::string raw) {
  base::TextIndex index;
  auto m = decodeExtensionMessage(raw, &index);
  logger_.logf("extension message received: {}", describeExtensionMessage(m, raw.size()));
  if (!m) co_return true;
  if (m->type == "heartbeat") {
    if (verifySignature(secret_, heartbeatPayload(), m->signature, m->timestamp, base::NowUnixMillis()))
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
      queue = std::move(it->second);
      pending_.erase(it);
    }
  }
  // Never sent, already answered or timed out: dropped without a word.
  if (queue) queue->put(ExtensionReply{std::move(raw), std::move(index)});
  co_return true;
}

namespace {

asio::awaitable<void> drainReply(std::shared_ptr<ReplyQueue> queue, std::chrono::milliseconds timeout) {
  co_await queue->waitFor(timeout);
}

}  // namespace

asio::awaitable<base::Result<ExtensionReply>> ExtensionLink::sendToExtension(std::string action,
                                                                             base::Json params) {
  const auto deadline = Clock::now() + timeouts_.connect;
  std::shared_ptr<WsConn> conn;
  auto queue = std::make_shared<ReplyQueue>(executor_);
  for (;;) {
    std::shared_ptr<WakeSignal> wake;
    {
      std::lock_guard lock(connMu_);
      if (!wait_) wait_ = std::make_shared<WakeSignal>(executor_);
      conn = conn_;
      wake = wait_;
    }
    // A link that ended since it was read is already unregistered: wait for the next.
    if (conn && conn->track(queue)) break;
    // Read together with conn_, so a registration after the read still fires this one.
    if (!co_await wake->waitUntil(deadline)) co_return base::Fail("extension not connected");
  }

  const std::int64_t id = nextID_.fetch_add(1) + 1;
  auto frame = extensionRequestFrameText(secret_, id, action, params, base::NowUnixMillis());
  if (!frame) {
    conn->untrack(queue);
    co_return std::unexpected(base::Error::Wrap("write to extension: ", frame.error()));
  }
  {
    std::lock_guard lock(pendingMu_);
    pending_[id] = queue;
  }
  auto removePending = [&] {
    std::lock_guard lock(pendingMu_);
    if (auto it = pending_.find(id); it != pending_.end() && it->second == queue) pending_.erase(it);
  };

  if (auto st = co_await conn->writeText(std::move(*frame)); !st) {
    removePending();
    conn->untrack(queue);
    co_return std::unexpected(base::Error::Wrap("write to extension: ", st.error()));
  }
  bool abandoned = false;
  auto reply = co_await ReplyQueue::waitFor(queue, replyDeadlines_, timeouts_.reply, &abandoned);
  conn->untrack(queue);
  if (reply) co_return std::move(*reply);

  removePending();
  if (abandoned) co_return base::Fail("extension disconnected before replying");
  asio::co_spawn(executor_, drainReply(queue, timeouts_.drain), asio::detached);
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

std::uint64_t ExtensionLink::currentConnection() const {
  std::lock_guard lock(connMu_);
  return connSerial_;
}

}  // namespace corvane::bridge
