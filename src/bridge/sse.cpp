// MCP over HTTP with Server-Sent Events: "/sse" opens a session's stream, "/messages" posts to it.
#include "bridge/sse.hpp"

#include <cassert>
#include <chrono>
#include <exception>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/crypto.hpp"
#include "base/spare_texts.hpp"
#include "bridge/http_server.hpp"
#include "bridge/jsonrpc.hpp"
#include "bridge/server_impl.hpp"
#include "bridge/tool_execution_hooks.hpp"
#include "platform/socket.hpp"

namespace corvane::bridge {

namespace {

// Texts this long go out from where they lie rather than copied into the message.
constexpr std::size_t kSplicedText = 64 * 1024;
// A message up to this long is framed into one buffer when it is sent at once by the thread that made it.
constexpr std::size_t kDirectLimit = 64 * 1024;
constexpr std::string_view kEventHead = "event: message\ndata: ";
constexpr std::string_view kEventTail = "\n\n";

// Whether a posted message is answered without waiting for the extension.
bool AnsweredHere(std::string_view method, const base::Json& params) {
  if (method != "tools/call") return true;
  if (!params.is_object()) return false;
  auto name = params.find("name");
  return name != params.end() && name->is_string() && toolAnswersLocally(name->get_ref<const std::string&>());
}

// Runs use with a session's key in the message limiter. The key is built on the stack, since it is only
// looked up (a new window's entry makes its own copy).
template <class Use>
auto WithMessageKey(std::string_view sessionID, Use&& use) {
  fmt::memory_buffer key;
  fmt::format_to(std::back_inserter(key), "{}{}", kMessageRateKeyPrefix, sessionID);
  return use(std::string_view(key.data(), key.size()));
}

// A refused bearer: the plain-text 401, which names the scheme that a client is to authenticate with.
void SetUnauthorized(Response& res) {
  SetPlainError(res, 401, "Unauthorized");
  res.set("WWW-Authenticate", "Bearer");
}

void putBigEndian(unsigned char* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
}

}  // namespace

asio::awaitable<void> ForwardMessages(HttpExchange& ex, SseSession& session) {
  for (;;) {
    // Waited for in place, not in a coroutine of its own, so that an idle stream holds no frame for the wait.
    auto message = session.tryNextMessage();
    if (!message) {
      if (session.closed()) co_return;
      co_await session.waitReady(asio::use_awaitable);
      continue;
    }
    // Framed around the message as it is sent, so a long one is not moved. A failed write (the peer gone,
    // or no byte taken for the write time-out) ends the stream.
    if (message->framed) {
      if (!co_await ex.writeFramed(message->text)) co_return;
    } else if (message->comment) {
      if (!co_await ex.writeChunk(message->text)) co_return;
    } else if (message->pieces.empty()) {
      if (!co_await ex.writeChunk(kEventHead, message->text, kEventTail)) co_return;
    } else {
      std::vector<std::string_view> parts{kEventHead};
      for (auto part : message->parts()) parts.push_back(part);
      parts.push_back(kEventTail);
      if (!co_await ex.writeChunk(parts)) co_return;
      // A reply the message went out from (a screenshot's) serves the link's next large read.
      if (message->keep.is_string()) base::KeepSpareText(std::move(message->keep.get_ref<std::string&>()));
    }
    session.noteSent();
  }
}

std::vector<std::string_view> SseMessage::parts() const {
  std::vector<std::string_view> out;
  std::string_view all = text;
  std::size_t from = 0;
  for (const auto& piece : pieces) {
    out.push_back(all.substr(from, piece.at - from));
    out.push_back(piece.bytes);
    from = piece.at;
  }
  out.push_back(all.substr(from));
  return out;
}

std::string SseMessage::joined() const {
  std::string out;
  std::size_t size = text.size();
  for (const auto& piece : pieces) size += piece.bytes.size();
  out.reserve(size);
  for (auto part : parts()) out += part;
  return out;
}

std::size_t SseMessage::size() const {
  std::size_t n = text.size();
  for (const auto& piece : pieces) n += piece.bytes.size();
  return n;
}

bool SseSession::offer(SseMessage message) {
  std::size_t size = message.size();
  std::unique_lock lock(mu_);
  if (closed_.load() || queue_.size() - head_ >= kSseQueueSize) return false;
  // An empty queue takes any one message, so that an answer larger than the cap still reaches a reader.
  if (head_ < queue_.size() && queuedBytes_ + size > kSseQueueBytes) return false;
  // The direct send. One party writes on the stream's socket at a time: the stream's own task, or, while
  // that task waits in waitReady with nothing queued, the offer that holds mu_ here. The task waits only once
  // its last write is done, so these bytes come next on the wire; it cannot resume during the send, since
  // its wake-up is taken under mu_. The handle is neither closed nor reused under the send: the connection
  // calls detachDirect (its beforeClose) before the socket closes, and detachDirect and close() take mu_,
  // so they wait for a send under way and no send starts after them.
  if (direct_ != kNoSocket && waiter_ && head_ == queue_.size() && message.pieces.empty() &&
      !message.framed && message.text.size() <= kDirectLimit) {
    const std::string_view all[] = {kEventHead, message.text, kEventTail};
    std::string framed = FramedChunk(all);
    auto sent = platform::SendNow(direct_, framed);
    if (sent && *sent > 0) noteSent();
    if (sent && *sent == framed.size()) return true;
    if (sent && *sent > 0) {
      message = SseMessage::Rest(framed.substr(*sent));
      size = message.text.size();
    } else if (!sent) {
      // The stream's own write meets the same failure, and its peer watch ends it.
      direct_ = kNoSocket;
    }
  }
  queue_.push_back(std::move(message));
  queuedBytes_ += size;
  if (waiter_) wake(lock);
  return true;
}

bool SseSession::offerKeepAlive(Clock::time_point silentSince) {
  std::unique_lock lock(mu_);
  // Only a stream that waits for its queue: one that writes is not silent, and its write may be mid-chunk.
  if (closed_.load() || !waiter_ || head_ < queue_.size() || lastSent() > silentSince) return false;
  queue_.push_back(SseMessage::KeepAlive());
  queuedBytes_ += kSseKeepAlive.size();
  wake(lock);
  return true;
}

void SseSession::attachDirect(std::intptr_t native) {
  std::lock_guard lock(mu_);
  // One stream per session, attached once: a second handle would let two sockets' bytes interleave.
  assert(direct_ == kNoSocket);
  if (!closed_.load()) direct_ = native;
}

void SseSession::detachDirect() {
  std::lock_guard lock(mu_);
  direct_ = kNoSocket;
}

void SseSession::wake(std::unique_lock<std::mutex>& lock) {
  if (!waiter_) return;
  boost::asio::any_completion_handler<void()> handler(std::move(*waiter_));
  waiter_.reset();
  auto ex = std::move(waiterExecutor_);
  lock.unlock();
  ex.execute([handler = std::move(handler)]() mutable { std::move(handler)(); });
}

void SseSession::close() {
  std::unique_lock lock(mu_);
  closed_.store(true);
  std::vector<SseMessage>().swap(queue_);
  head_ = 0;
  queuedBytes_ = 0;
  direct_ = kNoSocket;
  wake(lock);
}

std::optional<std::string> SseSession::tryNext() {
  auto message = tryNextMessage();
  if (!message) return std::nullopt;
  if (message->pieces.empty()) return std::move(message->text);
  return message->joined();
}

std::optional<SseMessage> SseSession::tryNextMessage() {
  std::lock_guard lock(mu_);
  if (closed_.load() || head_ == queue_.size()) return std::nullopt;
  std::optional<SseMessage> out(std::move(queue_[head_++]));
  assert(queuedBytes_ >= out->size());
  queuedBytes_ -= out->size();
  if (head_ == queue_.size()) {
    // Each message counts the same bytes going out as coming in; a drift would let the byte cap wander.
    assert(queuedBytes_ == 0);
    // Drained: the room stays for the next burst, unless a large one left much of it.
    queue_.clear();
    head_ = 0;
    if (queue_.capacity() > 16) std::vector<SseMessage>().swap(queue_);
  } else if (head_ >= 32 && head_ * 2 >= queue_.size()) {
    // A queue that never drains under a steady stream still does not grow past twice its size.
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  return out;
}

void SseSessionRegistry::add(std::shared_ptr<SseSession> session) {
  std::unique_lock lock(mu_);
  std::string id = session->id;
  sessions_[std::move(id)] = std::move(session);
}

void SseSessionRegistry::remove(std::string_view id) {
  std::unique_lock lock(mu_);
  if (auto it = sessions_.find(id); it != sessions_.end()) sessions_.erase(it);
}

std::shared_ptr<SseSession> SseSessionRegistry::find(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::size_t SseSessionRegistry::count() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

void SseSessionRegistry::closeAll() {
  std::vector<std::shared_ptr<SseSession>> open;
  {
    std::shared_lock lock(mu_);
    open.reserve(sessions_.size());
    for (const auto& [id, session] : sessions_) open.push_back(session);
  }
  // Closed outside the table's lock: a close takes the session's own.
  for (const auto& session : open) session->close();
}

SseSessionRegistry::Silent SseSessionRegistry::silentSince(SseSession::Clock::time_point cutoff) const {
  Silent out;
  std::shared_lock lock(mu_);
  for (const auto& [id, session] : sessions_) {
    auto sent = session->lastSent();
    if (sent <= cutoff) out.sessions.push_back(session);
    else out.nextLastSent = std::min(out.nextLastSent, sent);
  }
  return out;
}

RateDecision SseSessionRegistry::admitMessage(std::string_view sessionID) {
  return WithMessageKey(sessionID, [this](std::string_view key) { return messageLimiter_.Consume(key); });
}

void SseSessionRegistry::releaseMessageWindow(std::string_view sessionID) {
  WithMessageKey(sessionID, [this](std::string_view key) { messageLimiter_.Release(key); });
}

std::string generateSessionID() {
  std::string bytes = base::RandomBytes(16);
  if (bytes.size() != 16) {
    unsigned char raw[16];
    auto nanos = [] {
      return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
    };
    putBigEndian(raw, nanos());
    putBigEndian(raw + 8, nanos() + 1);
    bytes.assign(reinterpret_cast<const char*>(raw), sizeof raw);
  }
  return base::HexEncode(bytes);
}

asio::awaitable<void> ServerImpl::handleSSE(HttpExchange& ex) {
  Response res;
  if (!applyLocalCORS(ex.req, res)) {
    co_await ex.send(res);
    co_return;
  }
  if (ex.req.method != "GET") {
    SetPlainError(res, 405, "method not allowed");
    co_await ex.send(res);
    co_return;
  }
  if (!verifyBearerAuth(ex.req)) {
    SetUnauthorized(res);
    co_await ex.send(res);
    co_return;
  }

  auto session = std::make_shared<SseSession>(generateSessionID(), ioc.get_executor());
  sseSessions.add(session);

  // From here on every way out, whatever escapes, goes past the session's removal below.
  try {
    res.status = 200;
    res.set("Content-Type", "text/event-stream");
    res.set("Cache-Control", "no-cache");
    res.set("Connection", "keep-alive");
    bool open = co_await ex.beginStream(res);
    res = Response{};
    if (open)
      open = co_await ex.writeChunk("event: endpoint\ndata: /messages?sessionId=" + session->id + "\n\n");
    session->noteSent();
    logger.log("MCP session started: " + session->id);
    if (open) {
      // The peer leaving (also while the queue is idle) closes the queue, which ends the forwarding; it is
      // closed before a pending write is cancelled, so an answer that comes later is refused as closed
      // rather than as full.
      ex.watchPeerGone([session] { session->close(); });
      // An unframed stream (HTTP/1.0) gets no chunks sent for it from elsewhere.
      if (platform::CanSendNow() && ex.chunkedStream()) {
        // Let go before the socket closes, whichever way it does.
        ex.connection()->beforeClose = [weak = std::weak_ptr<SseSession>(session)] {
          if (auto s = weak.lock()) s->detachDirect();
        };
        session->attachDirect(ex.connection()->stream.socket().native_handle());
      }
      co_await ForwardMessages(ex, *session);
    }
  } catch (const std::exception& e) {
    // Only this stream ends; its session is removed below like any other.
    logger.logf("MCP session {} stream failed: {}", session->id, e.what());
    ex.closeAfter = true;
  } catch (...) {
    logger.logf("MCP session {} stream failed", session->id);
    ex.closeAfter = true;
  }

  logger.log("MCP session closed: " + session->id);
  session->close();
  releaseSessionState(*session);
  sseSessions.remove(session->id);
}

asio::awaitable<void> ServerImpl::handleMessages(HttpExchange& ex) {
  Response res;
  if (!applyLocalCORS(ex.req, res)) {
    co_await ex.send(res);
    co_return;
  }
  auto refuse = [&](int status, std::string_view message) -> asio::awaitable<void> {
    SetPlainError(res, status, message);
    co_await ex.send(res);
  };
  if (ex.req.method != "POST") co_return co_await refuse(405, "method not allowed");
  if (!verifyBearerAuth(ex.req)) {
    SetUnauthorized(res);
    co_await ex.send(res);
    co_return;
  }

  std::string sessionID = ex.req.query("sessionId");
  if (sessionID.empty()) co_return co_await refuse(400, "missing sessionId");
  std::shared_ptr<SseSession> session = sseSessions.find(sessionID);
  if (!session) co_return co_await refuse(404, "unknown session");

  if (!co_await ex.readBody(kUncapped)) co_return;
  auto message = base::Decode<PostedMessage>(ex.req.body);
  if (!message) co_return co_await refuse(400, "invalid json");

  RateDecision decision = sseSessions.admitMessage(sessionID);
  if (!decision.allowed) {
    res.set("Retry-After", std::to_string(RetryAfterSeconds(decision.retryAfterMs)));
    co_return co_await refuse(429, "Rate limit exceeded");
  }

  res.status = 202;
  res.body.clear();
  if (!AnsweredHere(message->Method, message->Params.value) && platform::CanSendNow()) {
    // A call for the extension runs first, on this thread, until its first wait: its frame then goes to the
    // extension's socket before the 202's send, which comes next (or before the call's first answer).
    auto ack =
        std::make_shared<PostAck>(ex.connection()->stream.socket().native_handle(), ex.serialized(res));
    spawnMCPMessage(ex, std::move(session), std::move(*message), ack);
    ack->send();
    co_await ex.finishSend(ack->bytes(), ack->taken());
    co_return;
  }
  co_await ex.send(res);
  if (AnsweredHere(message->Method, message->Params.value)) {
    // Nothing to wait for: answered on this thread before the connection reads its next request.
    try {
      co_await handleMCPMessage(std::move(session), std::move(message->ID), std::move(message->Method),
                                std::move(message->Params.value));
    } catch (const std::exception& err) {
      logger.log(std::string("MCP message handling failed: ") + err.what());
    } catch (...) {
      logger.log("MCP message handling failed");
    }
    co_return;
  }
  spawnMCPMessage(ex, std::move(session), std::move(*message), nullptr);
}

void ServerImpl::startKeepAlive() {
  asio::co_spawn(keepAliveStrand_, keepStreamsAlive(), [this](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      logger.logf("SSE keep-alive failed: {}", err.what());
    } catch (...) {
      logger.log("SSE keep-alive failed");
    }
  });
}

void ServerImpl::stopKeepAlive() {
  asio::post(keepAliveStrand_, [this] {
    keepAliveStopped_ = true;
    keepAliveTimer_.cancel();
  });
}

asio::awaitable<void> ServerImpl::keepStreamsAlive() {
  // Each stream gets its comment within this much of falling silent; with nothing due, the sweep sleeps.
  const auto least = std::max<SseSession::Clock::duration>(sseKeepAlive / 15, std::chrono::milliseconds(1));
  while (!keepAliveStopped_) {
    const auto now = SseSession::Clock::now();
    const auto cutoff = now - sseKeepAlive;
    auto silent = sseSessions.silentSince(cutoff);
    for (const auto& session : silent.sessions) session->offerKeepAlive(cutoff);
    // A stream that sends renews its own silence; one that opens is due no sooner than a whole interval on.
    auto next = now + sseKeepAlive;
    if (silent.nextLastSent != SseSession::Clock::time_point::max())
      next = std::min(next, silent.nextLastSent + sseKeepAlive);
    keepAliveTimer_.expires_at(std::max(next, now + least));
    boost::system::error_code ec;
    co_await keepAliveTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void ServerImpl::spawnMCPMessage(HttpExchange& ex, std::shared_ptr<SseSession> session, PostedMessage message,
                                 std::shared_ptr<PostAck> ack) {
  // A call for the extension is a task of its own, on this connection's executor: only the waits that
  // need another peer (the link, the stream) hand over to another thread.
  asio::co_spawn(ex.connection()->stream.get_executor(),
                 handleMCPMessage(std::move(session), std::move(message.ID), std::move(message.Method),
                                  std::move(message.Params.value), std::move(ack)),
                 [this](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& err) {
                     logger.log(std::string("MCP message handling failed: ") + err.what());
                   } catch (...) {
                     logger.log("MCP message handling failed");
                   }
                 });
}

void PostAck::send() {
  if (std::exchange(sent_, true)) return;
  taken_ = platform::SendNow(socket_, bytes_);
}

asio::awaitable<void> ServerImpl::handleMCPMessage(std::shared_ptr<SseSession> session, base::Json id,
                                                   std::string method, base::Json params,
                                                   std::shared_ptr<PostAck> ack) {
  McpStep step = DispatchMCPMethod(kHTTPDialect, method, !id.is_null(), id, params);
  if (ack && (step.kind == McpStep::Result || step.kind == McpStep::Error)) ack->send();
  switch (step.kind) {
    case McpStep::Silent: break;
    case McpStep::Result: offerSSE(*session, step.message, "message"); break;
    case McpStep::Error: offerSSE(*session, step.message, "error"); break;
    case McpStep::ToolCall: {
      std::string sessionID = session->id;
      co_await executeToolCall(std::move(session), std::move(id), std::move(step.toolName),
                               std::move(step.arguments), std::move(sessionID), std::move(ack));
      break;
    }
  }
}

void ServerImpl::offerSSE(SseSession& session, const base::Json& message, std::string_view what) {
  auto text = base::Write(message);
  if (!text) {
    logger.log("SSE session " + session.id + " encode error: " + text.error().message());
    return;
  }
  if (!session.offer(std::move(*text))) refusedSSE(session, what);
}

void ServerImpl::offerSSE(SseSession& session, base::Json&& message, std::string_view what) {
  // A long text (a screenshot's image) stays where it lies in the message, which the queue then holds.
  auto text = base::WriteSpliced(message, kSplicedText);
  offerSpliced(session, std::move(text), std::move(message), what);
}

void ServerImpl::offerSpliced(SseSession& session, base::Result<base::SplicedJSON> written, base::Json keep,
                              std::string_view what) {
  if (!written) {
    logger.log("SSE session " + session.id + " encode error: " + written.error().message());
    return;
  }
  SseMessage queued = written->pieces.empty() ? SseMessage(std::move(written->text))
                                              : SseMessage(std::move(*written), std::move(keep));
  if (!session.offer(std::move(queued))) refusedSSE(session, what);
}

void ServerImpl::refusedSSE(SseSession& session, std::string_view what) {
  if (session.closed()) logger.logf("SSE session {} closed, dropping {}", session.id, what);
  else logger.logf("SSE session {} buffer full, dropping {}", session.id, what);
}

void ServerImpl::sendSSEResponse(SseSession& session, const base::Json& id, base::Json result) {
  offerSSE(session, RpcResult(id, std::move(result)), "message");
}

void ServerImpl::sendSSETextResult(SseSession& session, const base::Json& id, std::string text) {
  if (text.size() >= kSplicedText) {
    // Long enough to be left where it lies rather than copied into the message: the document's way.
    base::Json item = base::Json::object({{"text", std::move(text)}, {"type", "text"}});
    sendSSEResponse(session, id, base::Json{{"content", base::Json::array({std::move(item)})}});
    return;
  }
  auto written = WriteRpcTextResult(id, text);
  if (!written) {
    logger.log("SSE session " + session.id + " encode error: " + written.error().message());
    return;
  }
  if (!session.offer(std::move(*written))) refusedSSE(session, "message");
}

void ServerImpl::sendSSEImageResult(SseSession& session, const base::Json& id, std::string reply,
                                    std::size_t at, std::size_t size, std::string_view mimeType,
                                    std::string_view caption) {
  base::Json keep(std::move(reply));
  const std::string_view data = std::string_view(keep.get_ref<const std::string&>()).substr(at, size);
  auto written = WriteRpcImageResult(id, data, mimeType, caption, kSplicedText);
  offerSpliced(session, std::move(written), std::move(keep), "message");
}

void ServerImpl::sendSSEError(SseSession& session, const base::Json& id, int code, std::string message) {
  offerSSE(session, RpcError(id, code, std::move(message)), "error");
}

}  // namespace corvane::bridge
