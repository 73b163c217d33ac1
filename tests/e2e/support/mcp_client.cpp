/*
 * Provides hand-written HTTP/1.1 and Server-Sent Events client pieces over a plain loopback
 * socket, so tests see and control the exact bytes. Each operation runs on the connection's own
 * io_context through runUntil, which bounds it by a deadline. HttpCall sends one request with
 * Connection: close and reads one answer. RawConnection keeps a socket for arbitrary bytes,
 * WebSocket frames and slow reads, with any surplus kept in pending_. SseStream opens a GET
 * stream, dechunks its body and splits it into events, after taking the session id from the
 * endpoint event.
 */
#include "e2e/support/mcp_client.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio.hpp>

#include "base/text.hpp"
#include "support/wait.hpp"

namespace corvane::e2e {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

struct SseStream::Impl {
  asio::io_context ioc;
  tcp::socket sock{ioc};
};

namespace {

using Impl = SseStream::Impl;

// Runs one started operation until it completes or the deadline passes (then it is cancelled and
// the socket stays open).
template <class Start>
error_code runUntil(Impl& im, Clock::time_point deadline, Start start) {
  bool done = false;
  error_code result;
  start([&](error_code ec) {
    done = true;
    result = ec;
  });
  im.ioc.restart();
  // run_until returns at the deadline even while the handler is still pending.
  im.ioc.run_until(deadline);
  if (!done) {
    error_code ignored;
    // The pending operation is cancelled, and the context runs to completion so that its handler,
    // which refers to this frame's locals, runs before the frame returns; its aborted result is
    // discarded.
    im.sock.cancel(ignored);
    im.ioc.restart();
    im.ioc.run();
    return asio::error::timed_out;
  }
  return result;
}

error_code connectTo(Impl& im, int port, Clock::time_point deadline) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  return runUntil(im, deadline, [&](auto done) { im.sock.async_connect(ep, done); });
}

error_code writeAll(Impl& im, std::string_view data, Clock::time_point deadline) {
  return runUntil(im, deadline, [&](auto done) {
    asio::async_write(im.sock, asio::buffer(data.data(), data.size()),
                      [done](error_code ec, std::size_t) { done(ec); });
  });
}

// Appends what arrives next; false at the end of the stream, a failure or the deadline.
bool readSome(Impl& im, std::string& into, Clock::time_point deadline, bool& ended) {
  // One read takes at most 16 KiB.
  char buf[16384];
  std::size_t got = 0;
  error_code ec = runUntil(im, deadline, [&](auto done) {
    im.sock.async_read_some(asio::buffer(buf), [done, &got](error_code e, std::size_t n) {
      got = n;
      done(e);
    });
  });
  into.append(buf, got);
  // A time-out leaves ended false so the caller may read again; any other error, end of stream
  // included, marks the end.
  if (ec && ec != asio::error::timed_out) ended = true;
  return !ec;
}

std::string requestText(int port, std::string_view method, std::string_view target, const HeaderList& headers,
                        std::string_view body, bool close) {
  std::string req = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (close) req += "Connection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // Every POST carries Content-Length, so an empty one sends "Content-Length: 0".
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  return req;
}

// Parses the status line and header fields; the rest of text after them is left in rest.
bool parseHead(const std::string& text, HttpReply& out, std::string& rest) {
  std::size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::vector<std::string> lines = base::Split(text.substr(0, end), "\r\n");
  if (lines.empty() || !lines[0].starts_with("HTTP/1.")) return false;
  // The status is the three characters at offset 9: "HTTP/1.1 404 Not Found" gives 404. Lines
  // without a colon are skipped.
  out.status = std::atoi(lines[0].substr(9, 3).c_str());
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    out.headers.emplace_back(lines[i].substr(0, colon),
                             std::string(base::TrimBlanks(lines[i].substr(colon + 1))));
  }
  rest = text.substr(end + 4);
  return true;
}

// Moves complete chunks from raw to out; true once the last chunk was seen.
bool dechunk(std::string& raw, std::string& out) {
  for (;;) {
    std::size_t eol = raw.find("\r\n");
    if (eol == std::string::npos) return false;
    // The size line is hex: "1a\r\n" gives 26, and that chunk moves only once 26 bytes and its
    // closing CRLF have arrived.
    std::size_t size = std::strtoul(raw.substr(0, eol).c_str(), nullptr, 16);
    // The zero-size chunk ends the body; whatever follows stays in raw.
    if (size == 0) return true;
    if (raw.size() < eol + 2 + size + 2) return false;
    out.append(raw, eol + 2, size);
    raw.erase(0, eol + 2 + size + 2);
  }
}

bool isChunked(const HttpReply& r) {
  auto te = r.header("Transfer-Encoding");
  return te && base::EqualFold(*te, "chunked");
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

namespace {

// Reads one whole answer from the front of text (more comes from the socket as needed) by its own
// framing, not only at the end of the connection; its bytes leave text.
base::Result<HttpReply> readAnswer(Impl& im, std::string& text, Clock::time_point deadline) {
  bool ended = false;
  for (;;) {
    std::string rest;
    HttpReply head;
    if (parseHead(text, head, rest)) {
      // The bytes after the head are left in text for the new protocol.
      if (head.status == 101) {  // the connection now speaks another protocol
        text = rest;
        return head;
      }
      auto length = head.header("Content-Length");
      std::string body;
      std::string chunks = rest;
      // A chunked body is complete at its last chunk, a Content-Length body once that many bytes
      // are here, and any other body only at the end of the stream.
      bool complete = isChunked(head) ? dechunk(chunks, body)
                      : length        ? rest.size() >= std::stoul(*length)
                                      : ended;
      // At the end of the stream, an incomplete answer is still returned with what arrived.
      if (complete || ended) {
        HttpReply reply = std::move(head);
        if (isChunked(reply)) {
          reply.body = std::move(body);
          text.clear();
        } else if (length) {
          std::size_t n = std::min<std::size_t>(rest.size(), std::stoul(*length));
          reply.body = rest.substr(0, n);
          // Bytes beyond Content-Length stay in text, so the next call can read a following
          // answer.
          text = rest.substr(n);
        } else {
          reply.body = rest;
          text.clear();
        }
        return reply;
      }
    } else if (ended) {
      return base::Fail("malformed answer: " + text);
    }
    // A read time-out before the end fails; at the end the loop makes one more pass to return what
    // it has.
    if (!readSome(im, text, deadline, ended) && !ended) return base::Fail("read: time-out");
  }
}

}  // namespace

base::Result<HttpReply> HttpCall(int port, std::string_view method, std::string_view target,
                                 const HeaderList& headers, std::string_view body,
                                 std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  Impl im;
  if (auto ec = connectTo(im, port, deadline)) return base::Fail("connect: " + ec.message());
  if (auto ec = writeAll(im, requestText(port, method, target, headers, body, true), deadline))
    return base::Fail("write: " + ec.message());
  std::string text;
  // Nothing can follow a Connection: close answer, so leftovers in the local text are dropped.
  return readAnswer(im, text, deadline);
}

RawConnection::RawConnection() : impl_(std::make_unique<SseStream::Impl>()) {}

RawConnection::~RawConnection() {
  error_code ec;
  impl_->sock.close(ec);
}

base::Result<std::unique_ptr<RawConnection>> RawConnection::Open(int port,
                                                                 std::chrono::milliseconds timeout) {
  // new is used because the constructor is private to make_unique.
  std::unique_ptr<RawConnection> c(new RawConnection());
  if (auto ec = connectTo(*c->impl_, port, Clock::now() + timeout))
    return base::Fail("connect: " + ec.message());
  return c;
}

base::Status RawConnection::send(std::string_view bytes, std::chrono::milliseconds timeout) {
  if (auto ec = writeAll(*impl_, bytes, Clock::now() + timeout)) return base::Fail("write: " + ec.message());
  return {};
}

base::Result<HttpReply> RawConnection::readReply(std::chrono::milliseconds timeout) {
  auto reply = readAnswer(*impl_, pending_, Clock::now() + timeout);
  // A failed read marks the connection ended, so waitClosed then returns at once.
  if (!reply) ended_ = true;
  return reply;
}

base::Status RawConnection::sendTextFrame(std::string_view payload) {
  // The second byte carries the mask bit 0x80 plus the length. Lengths under 126 fit there; up to
  // 65535 take 126 and two big-endian bytes; larger ones take 127 and eight. For 300 bytes that is
  // 0xFE, 0x01, 0x2C.
  std::string frame(1, '\x81');  // FIN, text
  const std::size_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    frame += static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xff);
  }
  // Frames from a client must be masked: each payload byte is XORed with key byte i mod 4.
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < n; ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return send(frame);
}

// Half-closes: the server sees the end of the stream, but this side can still read.
void RawConnection::shutdownWrite() {
  error_code ec;
  impl_->sock.shutdown(tcp::socket::shutdown_send, ec);
}

void RawConnection::reset() {
  error_code ec;
  // Zero linger makes close reset the connection instead of ending it in order.
  impl_->sock.set_option(asio::socket_base::linger(true, 0), ec);
  impl_->sock.close(ec);
  ended_ = true;
}

bool RawConnection::waitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Data read while waiting is kept in pending_; the deadline passing first gives false.
  while (!ended_) {
    if (!readSome(*impl_, pending_, deadline, ended_) && !ended_) return false;
  }
  return true;
}

// Makes eight reads a second, each at most bytesPerSecond / 8 bytes and at least 1. At 8000 B/s
// that is up to 1000 bytes every 125 ms, which keeps the reader slow so the server must buffer. It
// returns the total read and stops early at the end.
std::size_t RawConnection::readAtRate(std::size_t bytesPerSecond, std::chrono::milliseconds period) {
  constexpr auto kStep = std::chrono::milliseconds(125);
  std::string piece(std::max<std::size_t>(1, bytesPerSecond / 8), '\0');
  std::size_t taken = 0;
  const auto end = Clock::now() + period;
  for (auto next = Clock::now(); next < end && !ended_; next += kStep) {
    // Each step sleeps until its slot, and its read is bounded by the slot's end, so the schedule
    // does not drift.
    std::this_thread::sleep_until(next);
    std::size_t got = 0;
    error_code ec = runUntil(*impl_, next + kStep, [&](auto done) {
      impl_->sock.async_read_some(asio::buffer(piece), [done, &got](error_code e, std::size_t n) {
        got = n;
        done(e);
      });
    });
    pending_.append(piece.data(), got);
    taken += got;
    if (ec && ec != asio::error::timed_out) ended_ = true;
  }
  return taken;
}

SseStream::SseStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SseStream::~SseStream() { close(); }

void SseStream::close() {
  // A moved-from or never-opened stream has no impl_; setting ended_ makes later nextEvent calls
  // return without reading.
  if (!impl_) return;
  error_code ec;
  impl_->sock.shutdown(tcp::socket::shutdown_both, ec);
  impl_->sock.close(ec);
  ended_ = true;
}

base::Result<std::unique_ptr<SseStream>> SseStream::Open(int port, const HeaderList& headers,
                                                         std::string_view target,
                                                         std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::unique_ptr<SseStream> s(new SseStream(std::make_unique<Impl>()));
  if (auto ec = connectTo(*s->impl_, port, deadline)) return base::Fail("connect: " + ec.message());
  if (auto ec = writeAll(*s->impl_, requestText(port, "GET", target, headers, {}, false), deadline))
    return base::Fail("write: " + ec.message());
  std::string text;
  // Reads until the whole head is here; the bytes after it start the chunked body in raw_.
  while (!parseHead(text, s->head_, s->raw_)) {
    bool ended = false;
    if (!readSome(*s->impl_, text, deadline, ended)) return base::Fail("no stream head: " + text);
  }
  // Only a 200 chunked answer counts as a stream.
  if (s->head_.status != 200 || !isChunked(s->head_)) return base::Fail("not a stream: " + text);
  auto first = s->nextEventUntil(deadline);
  if (!first || first->event != "endpoint") return base::Fail("no endpoint event: " + s->body_);
  // The endpoint data "/messages?sessionId=abc" gives the session id "abc".
  const std::string prefix = "/messages?sessionId=";
  if (!first->data.starts_with(prefix)) return base::Fail("endpoint event without a session: " + first->data);
  s->sessionID_ = first->data.substr(prefix.size());
  return s;
}

std::optional<SseEvent> SseStream::nextEvent(std::chrono::milliseconds timeout) {
  return nextEventUntil(Clock::now() + timeout);
}

std::optional<SseEvent> SseStream::nextEventUntil(Clock::time_point deadline) {
  for (;;) {
    // Bytes already in raw_ are dechunked before the socket is read again; once the last chunk is
    // seen, nothing more is read.
    if (dechunk(raw_, body_)) ended_ = true;
    if (auto ev = takeEvent()) return ev;
    if (ended_ || !readMore(deadline)) return std::nullopt;
  }
}

bool SseStream::readMore(Clock::time_point deadline) {
  bool ok = readSome(*impl_, raw_, deadline, ended_);
  if (dechunk(raw_, body_)) ended_ = true;
  // The end of the stream also returns true, so the caller makes one more pass over the events
  // still buffered.
  return ok || ended_;
}

std::optional<SseEvent> SseStream::takeEvent() {
  for (;;) {
    // A blank line ends an event. body_ is never trimmed; eventPos_ marks the first unread event,
    // so each event is taken once.
    std::size_t end = body_.find("\n\n", eventPos_);
    if (end == std::string::npos) return std::nullopt;
    // The type defaults to "message", and several data lines join with newlines. Only "event: "
    // and "data: " with a space after the colon are recognised.
    SseEvent ev{"message", ""};
    bool firstData = true;
    for (const auto& line : base::Split(body_.substr(eventPos_, end - eventPos_), "\n")) {
      if (line.starts_with("event: ")) ev.event = line.substr(7);
      if (line.starts_with("data: ")) {
        if (!firstData) ev.data += "\n";
        ev.data += line.substr(6);
        firstData = false;
      }
    }
    eventPos_ = end + 2;
    // As every SSE reader does: a block without data (a comment line) dispatches nothing.
    if (!firstData) return ev;
  }
}

bool WaitForHttpPort(int port, std::chrono::milliseconds timeout) {
  // Any HTTP answer, whatever its status, shows the port is serving; each probe gets 1 s.
  return test::WaitUntil(
      [&] { return HttpCall(port, "GET", "/", {}, {}, std::chrono::seconds(1)).has_value(); }, timeout);
}

}  // namespace corvane::e2e
