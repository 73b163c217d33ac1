/*
 * Plays the extension's side of the link as a WebSocket client whose io_context runs on a thread
 * of its own. Calls from the test's thread reach that thread by posting or spawning coroutines,
 * and they wait on futures that have time-outs. All outgoing text passes through one channel,
 * which a single write loop drains, so writes never overlap. The read loop parses each request,
 * checks its HMAC against the canonical payload, records it under the mutex and picks a reply from
 * the script, then the per-action table, then the default. connect must succeed before the loops
 * start, and stop ends the thread before State is destroyed.
 */
#include "e2e/support/fake_extension.hpp"

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/time.hpp"
#include "bridge/auth.hpp"

namespace corvane::e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The fake signs and checks with OpenSSL's HMAC directly, not with the core's signer, so that a fault
// in that signer cannot cancel itself out on both ends of the link.
std::string hmacHex(std::string_view secret, std::string_view payload, std::int64_t timestamp) {
  // The signed message is the decimal timestamp, a dot, then the payload; timestamp 42 and payload
  // {"a":1} give 42.{"a":1}.
  const std::string message = std::to_string(timestamp) + "." + std::string(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
  // Each MAC byte becomes two lowercase hex digits, high nibble first, so byte 0xa7 gives "a7" and
  // a 32-byte SHA-256 MAC gives 64 characters.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kDigits[mac[i] >> 4];
    hex += kDigits[mac[i] & 0xf];
  }
  return hex;
}

bool signedWithin30s(std::string_view secret, std::string_view payload, std::string_view signature,
                     std::int64_t timestamp) {
  // Skew is now minus the frame's timestamp, in milliseconds; a frame without an integer timestamp
  // arrives here as 0 and so falls far outside the window.
  const std::int64_t skew = base::NowUnixMillis() - timestamp;
  // The signature must match exactly and the skew must lie within 30 s either way, bounds
  // included: a skew of 30000 passes and 30001 fails.
  return signature == hmacHex(secret, payload, timestamp) && skew <= 30000 && skew >= -30000;
}

// Completion errors come back in a tuple instead of being thrown, so every loop inspects ec
// itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kOpTimeout = std::chrono::seconds(60);  // a single send, even of a huge message

// Waits for a future with a time-out, so that no test call can hang.
template <class T>
std::optional<T> WaitFuture(std::future<T>& f, std::chrono::milliseconds timeout) {
  // On time-out the future is left unready and nothing is returned; the operation may still finish
  // later on the fake's thread.
  if (f.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return f.get();
}

// Only the text of the reply frame changes; replyFrame signs the integer id whatever the form. For
// id 7 the forms give 7, 7.0 and "7".
std::string IdText(std::int64_t id, FakeReply::IdForm form) {
  switch (form) {
    case FakeReply::IdForm::Fractional: return std::to_string(id) + ".0";
    case FakeReply::IdForm::Quoted: return "\"" + std::to_string(id) + "\"";
    case FakeReply::IdForm::Integer: break;
  }
  return std::to_string(id);
}

}  // namespace

FakeReply FakeReply::Result(std::string json) {
  FakeReply r;
  r.result = std::move(json);
  return r;
}

FakeReply FakeReply::NoAnswer() {
  FakeReply r;
  r.answer = false;
  return r;
}

// Built on Result, so it keeps the default delay, id form and a valid signature.
FakeReply FakeReply::SessionCompatError() {
  return Result(R"({"error":"ReferenceError: agentContextsBySession is not defined","success":false})");
}

// The coroutines hold raw State pointers, so State must outlive every one of them; stop guarantees
// this by stopping the context and joining the thread.
struct FakeExtension::State {
  // A message for the write loop; when done is set, the loop fulfils it with the write's result,
  // so the sender can wait.
  struct Out {
    std::string text;
    std::shared_ptr<std::promise<beast::error_code>> done;  // none for replies
  };

  // The work guard keeps ioc.run from returning while nothing is pending. The channel buffers up
  // to 1 << 20 messages, so try_send from the read loop or the test seldom meets a full channel.
  // The thread starts in the body, after every member is built.
  explicit State(std::string s) : secret(std::move(s)), work(ioc.get_executor()), outbox(ioc, 1 << 20) {
    thread = std::thread([this] { ioc.run(); });
  }

  std::string secret;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::experimental::concurrent_channel<void(beast::error_code, Out)> outbox;
  std::optional<websocket::stream<beast::tcp_stream>> ws;  // fake's thread only

  mutable std::mutex mu;  // guards what follows
  mutable std::condition_variable cv;
  Script script;
  std::map<std::string, FakeReply> byAction;
  bool echo = false;
  std::vector<ReceivedRequest> received;
  bool open = false;
  std::optional<CloseInfo> closed;

  std::thread thread;  // last: runs once everything above exists

  asio::awaitable<beast::error_code> connect(std::uint16_t port,
                                             std::chrono::steady_clock::time_point deadline) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    beast::error_code ec;
    // Each attempt builds a fresh stream, because a socket whose connect failed is not reused;
    // attempts repeat every 20 ms until the deadline, which also bounds each connect through
    // expires_at.
    for (;;) {
      ws.emplace(ioc);
      auto& tcpStream = beast::get_lowest_layer(*ws);
      tcpStream.expires_at(deadline);
      std::tie(ec) = co_await tcpStream.async_connect(ep, kTuple);
      if (!ec) break;
      if (std::chrono::steady_clock::now() >= deadline) co_return ec;
      asio::steady_timer pause(ioc, std::chrono::milliseconds(20));
      co_await pause.async_wait(kTuple);
    }
    // The handshake still runs under the deadline. The tcp_stream timer is then cleared so it
    // cannot cut later reads, and the WebSocket timeouts set below take over.
    std::tie(ec) = co_await ws->async_handshake("127.0.0.1:" + std::to_string(port), "/", kTuple);
    beast::get_lowest_layer(*ws).expires_never();
    if (ec) co_return ec;
    ws->read_message_max(0);  // the core may send anything; the fake takes it all
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(5);  // our own close waits no longer for the answer
    // With no idle timeout and no pings, the link stays up until the server, the network, close or
    // stop ends it.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws->set_option(t);
    ws->text(true);
    {
      std::lock_guard lock(mu);
      // open is set before the loops are spawned, so a send from the test's thread works as soon
      // as connect's future resolves.
      open = true;
    }
    // Both loops run on the single context thread, so they use ws without a lock.
    asio::co_spawn(ioc, readLoop(this), asio::detached);
    asio::co_spawn(ioc, writeLoop(this), asio::detached);
    co_return ec;
  }

  // The only writer: it takes one message at a time, so at most one async_write is ever in flight.
  // It ends when the channel reports an error after outbox.close in stop.
  static asio::awaitable<void> writeLoop(State* self) {
    for (;;) {
      auto [ec, out] = co_await self->outbox.async_receive(kTuple);
      if (ec) co_return;
      // Preset to not_connected so that a send after the socket closed still fulfils its promise,
      // instead of leaving the sender waiting until its time-out.
      beast::error_code wec = asio::error::not_connected;
      if (self->ws && self->ws->is_open()) {
        std::tie(wec, std::ignore) = co_await self->ws->async_write(asio::buffer(out.text), kTuple);
      }
      if (out.done) out.done->set_value(wec);
    }
  }

  static asio::awaitable<void> readLoop(State* self) {
    for (;;) {
      beast::flat_buffer buffer;
      // A fresh buffer each time holds exactly one whole message.
      auto [ec, n] = co_await self->ws->async_read(buffer, kTuple);
      (void)n;
      // Any read error ends the link. It records the peer's close code and reason (code 0 when no
      // close frame arrived), clears open and wakes waitClosed.
      if (ec) {
        CloseInfo info;
        info.code = self->ws->reason().code;
        info.reason = std::string(self->ws->reason().reason.c_str());
        info.error = ec.message();
        std::lock_guard lock(self->mu);
        self->open = false;
        self->closed = std::move(info);
        self->cv.notify_all();
        co_return;
      }
      std::string text = beast::buffers_to_string(buffer.data());
      // The flag is copied under the lock and used outside it, so setEcho may change it between
      // messages.
      bool echo;
      {
        std::lock_guard lock(self->mu);
        echo = self->echo;
      }
      if (echo) {
        // In echo mode the message is neither parsed nor recorded, so requests() gains nothing.
        self->outbox.try_send(beast::error_code{}, Out{std::move(text), nullptr});
        continue;
      }
      self->onRequest(std::move(text));
    }
  }

  void onRequest(std::string text) {
    ReceivedRequest r;
    r.raw = std::move(text);
    // A frame that is not a JSON object is still recorded with its raw text, id 0, an empty action
    // and signatureValid false.
    auto frame = base::ParseJSONExact(r.raw);
    if (frame && frame->is_object()) {
      const base::Json& f = *frame;
      // Only an integer id is taken; a fractional or quoted id leaves id at 0.
      if (f.contains("id") && f["id"].is_number_integer()) r.id = f["id"].get<std::int64_t>();
      if (f.contains("action") && f["action"].is_string()) r.action = f["action"].get<std::string>();
      if (f.contains("params")) r.params = f["params"];
      std::string signature =
          f.contains("signature") && f["signature"].is_string() ? f["signature"].get<std::string>() : "";
      std::int64_t ts = f.contains("timestamp") && f["timestamp"].is_number_integer()
                            ? f["timestamp"].get<std::int64_t>()
                            : 0;
      // The payload is rebuilt from the parsed fields with the core's canonical form, so the check
      // covers what the fake understood rather than the raw bytes.
      std::string payload = bridge::signedPayloadJSON({"id", r.id, "action", r.action, "params", r.params});
      r.signatureValid = signedWithin30s(secret, payload, signature, ts);
    }
    Script s;
    FakeReply reply;
    {
      // Recording and lookup share one lock. The script is copied so that it runs without the
      // mutex and may call back into methods that lock it.
      std::lock_guard lock(mu);
      received.push_back(r);
      cv.notify_all();
      s = script;
      // The action's reply serves as the default, a set script overrides it, and otherwise
      // FakeReply's default success is sent.
      if (auto it = byAction.find(r.action); it != byAction.end()) reply = it->second;
    }
    if (s) reply = s(r);
    // A request answered with NoAnswer is recorded, but nothing is sent.
    if (!reply.answer) return;
    std::string out = replyFrame(r.id, reply);
    // A positive delay goes to a timer coroutine, so the read loop keeps reading and a later
    // request can be answered first.
    if (reply.delay.count() <= 0) {
      outbox.try_send(beast::error_code{}, Out{std::move(out), nullptr});
      return;
    }
    asio::co_spawn(ioc, delayed(this, reply.delay, std::move(out)), asio::detached);
  }

  static asio::awaitable<void> delayed(State* self, std::chrono::milliseconds delay, std::string out) {
    asio::steady_timer timer(self->ioc, delay);
    auto [ec] = co_await timer.async_wait(kTuple);
    // A timer cancelled by the context stopping drops the reply.
    if (!ec) self->outbox.try_send(beast::error_code{}, Out{std::move(out), nullptr});
  }

  std::string replyFrame(std::int64_t id, const FakeReply& reply) const {
    std::int64_t ts = base::NowUnixMillis();
    // The signature covers the parsed raw result, or null when the result is empty, even though
    // the frame then leaves out "result".
    base::Json result = reply.result.empty() ? base::Json(nullptr) : base::RawValue(reply.result);
    std::string payload = bridge::signedPayloadJSON({"id", id, "result", result});
    // A "not-" prefix on the key yields a well-formed frame whose HMAC cannot match.
    std::string key = reply.badSignature ? "not-" + secret : secret;
    // The frame is written by hand so that the id form and the result's bytes appear exactly as
    // configured.
    std::string out = "{\"id\":" + IdText(id, reply.idForm);
    if (!reply.result.empty()) out += ",\"result\":" + reply.result;
    out += ",\"signature\":\"" + hmacHex(key, payload, ts) + "\",\"timestamp\":" + std::to_string(ts) + "}";
    return out;
  }

  base::Status send(std::string text) {
    {
      std::lock_guard lock(mu);
      // A send before connect, or after the read loop saw the end, fails at once without touching
      // the channel.
      if (!open) return base::Fail("fake extension: not connected");
    }
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto f = done->get_future();
    // try_send fails when stop has closed the channel or the channel is full.
    if (!outbox.try_send(beast::error_code{}, Out{std::move(text), done}))
      return base::Fail("fake extension: outbox closed");
    // Waits up to 60 s for the write loop to report.
    auto ec = WaitFuture(f, kOpTimeout);
    if (!ec) return base::Fail("fake extension: send timed out");
    if (*ec) return base::Fail("fake extension: send: " + ec->message());
    return {};
  }

  // A second call finds the thread already joined and returns at once.
  void stop() {
    {
      std::lock_guard lock(mu);
      if (!thread.joinable()) return;
    }
    // Drop the socket on the fake's thread, then let the loops end.
    auto dropped = std::make_shared<std::promise<void>>();
    auto f = dropped->get_future();
    // Closing the socket makes the pending read fail, which ends the read loop; closing the
    // channel ends the write loop's receive.
    asio::post(ioc, [this, dropped] {
      if (ws) {
        beast::error_code ec;
        beast::get_lowest_layer(*ws).socket().close(ec);
      }
      outbox.close();
      dropped->set_value();
    });
    // Waits up to 5 s, then shuts down anyway.
    f.wait_for(std::chrono::seconds(5));
    // Dropping the guard and stopping the context lets run return even while delayed replies are
    // pending; after join, this thread can destroy ws safely.
    work.reset();
    ioc.stop();
    thread.join();
    ws.reset();
  }
};

FakeExtension::FakeExtension(std::string secret) : state_(std::make_unique<State>(std::move(secret))) {}

FakeExtension::~FakeExtension() {
  // A close handshake is tried only while the link is open; either way stop follows.
  if (isOpen()) close();
  state_->stop();
}

base::Status FakeExtension::connect(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // With use_future, the coroutine's returned error_code becomes the future's value. The wait
  // allows 5 s beyond the time-out, so the deadline-bound connect can report its own error first.
  auto f = asio::co_spawn(state_->ioc, state_->connect(port, deadline), asio::use_future);
  auto ec = WaitFuture(f, timeout + std::chrono::seconds(5));
  if (!ec) return base::Fail("fake extension: connect timed out");
  if (*ec) return base::Fail("fake extension: connect: " + ec->message());
  return {};
}

std::string FakeExtension::HelloText(std::string_view secret, const Hello& hello) {
  // The overrides let tests send stale or wrongly signed hellos. The payload covers type, agent
  // and version; the timestamp enters only through the HMAC message prefix.
  std::int64_t ts = hello.timestamp.value_or(base::NowUnixMillis());
  std::string payload =
      bridge::signedPayloadJSON({"type", "hello", "agent", hello.agent, "version", hello.version});
  std::string signature = hmacHex(hello.secret.value_or(std::string(secret)), payload, ts);
  base::Json msg = {{"agent", hello.agent},
                    {"signature", signature},
                    {"timestamp", ts},
                    {"type", "hello"},
                    {"version", hello.version}};
  // HTML escaping is off so that the text keeps the characters as given.
  return *base::Write(msg, {.escapeHTML = false});
}

std::string FakeExtension::HeartbeatText(std::string_view secret, bool validSignature) {
  std::int64_t ts = base::NowUnixMillis();
  std::string key = validSignature ? std::string(secret) : "not-" + std::string(secret);
  std::string signature = hmacHex(key, bridge::signedPayloadJSON({"type", "heartbeat"}), ts);
  base::Json msg = {{"signature", signature}, {"timestamp", ts}, {"type", "heartbeat"}};
  return *base::Write(msg);
}

base::Status FakeExtension::sendHello(const Hello& hello) {
  return sendText(HelloText(state_->secret, hello));
}

base::Status FakeExtension::sendHeartbeat(bool validSignature) {
  return sendText(HeartbeatText(state_->secret, validSignature));
}

base::Status FakeExtension::sendText(std::string text) { return state_->send(std::move(text)); }

void FakeExtension::setScript(Script script) {
  std::lock_guard lock(state_->mu);
  state_->script = std::move(script);
}

void FakeExtension::onAction(std::string action, FakeReply reply) {
  std::lock_guard lock(state_->mu);
  state_->byAction[std::move(action)] = std::move(reply);
}

void FakeExtension::setEcho(bool on) {
  std::lock_guard lock(state_->mu);
  state_->echo = on;
}

// Returns a copy, so the caller reads it without holding the lock.
std::vector<ReceivedRequest> FakeExtension::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->received;
}

bool FakeExtension::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // The count includes every request received so far; the result is false when fewer than n have
  // arrived by the time-out.
  return state_->cv.wait_for(lock, timeout, [&] { return state_->received.size() >= n; });
}

std::optional<CloseInfo> FakeExtension::waitClosed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // After a time-out this returns nullopt, unless the end had already been recorded.
  state_->cv.wait_for(lock, timeout, [&] { return state_->closed.has_value(); });
  return state_->closed;
}

bool FakeExtension::isOpen() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

void FakeExtension::close() {
  // Waits up to 10 s for the close frame to be sent and answered (the answer is bounded by the 5 s
  // handshake timeout), then up to 5 s for the read loop to record the end.
  auto sent = std::make_shared<std::promise<void>>();
  auto f = sent->get_future();
  asio::co_spawn(
      state_->ioc,
      [](State* s, std::shared_ptr<std::promise<void>> done) -> asio::awaitable<void> {
        // When the link is already closed, no second close frame is sent.
        if (s->ws && s->ws->is_open()) {
          auto [ec] = co_await s->ws->async_close(websocket::close_code::normal, kTuple);
          (void)ec;
        }
        done->set_value();
      }(state_.get(), sent),
      asio::detached);
  f.wait_for(std::chrono::seconds(10));
  waitClosed(std::chrono::seconds(5));
}

}  // namespace corvane::e2e
