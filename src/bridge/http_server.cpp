#include "bridge/http_server.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <condition_variable>
#include <iterator>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "bridge/continuation.hpp"
#include "platform/socket.hpp"

namespace corvane::bridge {

namespace {

constexpr std::uint64_t kDrainLimit = 256u << 10;  // bodies left unread are drained up to this size
// A refused peer that is still sending: what it sends is read and dropped for this long, up to this much.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerLimit = 4u << 20;
constexpr auto kFirstBackoff = std::chrono::milliseconds(5);
constexpr auto kMaxBackoff = std::chrono::seconds(1);

// An operation of a connection's task: when it completes at once, the task goes on on this thread.
auto Continued(beast::error_code& ec) {
  return AsContinuation(asio::redirect_error(asio::use_awaitable, ec));
}

// The completion condition of a write of `size` bytes under the connection's write time-out: each send that
// moves bytes renews the deadline, and one send is handed at most `most` bytes.
struct WriteProgress {
  template <class Buffers>
  WriteProgress(HttpConnection& c, std::size_t most, const Buffers& buffers)
      : conn(&c), most(most), size(asio::buffer_size(buffers)) {}
  HttpConnection* conn;
  std::size_t most;
  std::size_t size;
  std::size_t seen = 0;
  std::size_t operator()(const beast::error_code& error, std::size_t total) {
    if (error) return 0;
    if (total != seen) {
      seen = total;
      conn->wroteSome(total < size);
    }
    return most;
  }
};
constexpr std::size_t kSendSize = 65536;  // what Asio hands to one send of a whole write
// A write handed to the socket in as few sends as the system allows.
const std::size_t kWholeSend = platform::MostBytesPerSend();

// Writes what the serializer gives (its head alone for headOnly) under the write time-out.
template <class Serializer>
asio::awaitable<void> writeSerialized(HttpConnection& conn, Serializer& sr, bool headOnly,
                                      beast::error_code& ec) {
  sr.split(headOnly);
  sr.limit(kWholeSend);
  conn.beginWrite();
  while (!ec && !(headOnly ? sr.is_header_done() : sr.is_done())) {
    std::size_t n = co_await http::async_write_some(conn.stream, sr, Continued(ec));
    if (n > 0) conn.wroteSome(!(headOnly ? sr.is_header_done() : sr.is_done()));
  }
  conn.endWrite();
}

// A parse error of the request's own bytes, as opposed to the connection failing or ending.
bool IsFramingError(const beast::error_code& ec) {
  return ec.category() == beast::http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::need_more &&
         ec != http::error::buffer_overflow;
}

// Accept failures that come from running short of a resource: worth waiting for, not ending on.
bool IsResourceShortage(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool PathUnescape(std::string_view s, std::string& out) {
  if (s.find('%') == std::string_view::npos) {
    out.assign(s);
    return true;
  }
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return false;
    int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// An answer up to this long is serialized into one buffer and sent at once.
constexpr std::size_t kSentAtOnceLimit = 64 * 1024;

// The bytes the serializer writes for an answer (its head alone for HEAD).
std::string Serialized(http::response<http::string_body>& res, bool headOnly) {
  http::response_serializer<http::string_body> sr{res};
  sr.split(headOnly);
  std::string out;
  out.reserve(256 + res.body().size());
  beast::error_code ec;
  while (!ec && !(headOnly ? sr.is_header_done() : sr.is_done())) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
  }
  return out;
}

}  // namespace

void SetUpRequestParser(http::basic_parser<true>& parser) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
}

bool IsLoopbackHost(std::string_view host) {
  std::string_view name = host, port;
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    port = host.substr(close + 1);
  } else if (std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon);
  }
  if (!port.empty()) {
    if (port.front() != ':') return false;
    for (char c : port.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  // Host names compare without regard to case; the addresses have none.
  return beast::iequals(name, "localhost") || name == "127.0.0.1" || name == "[::1]";
}

namespace {

// Whether cleaning would leave the path as it is: rooted, with no empty, "." or ".." segment before its end.
bool IsCleanPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  for (std::size_t start = 1; start < p.size();) {
    std::size_t slash = p.find('/', start);
    std::string_view seg =
        p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (IsCleanPath(p)) return std::string(p);
  if (p.empty()) return "/";
  std::string path = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) out = "/";
  if (path.back() == '/' && out != "/") out += '/';
  return out;
}

void HttpConnection::setDeadline(std::chrono::steady_clock::time_point deadline,
                                 std::chrono::steady_clock::duration period) {
  deadline_ = deadline;
  period_ = period;
  if (!watchArmed_) armWatch(std::min(deadline, std::chrono::steady_clock::now() + period));
}

void HttpConnection::beginWrite() {
  const auto now = std::chrono::steady_clock::now();
  writing_ = true;
  moved_ = now;
  untaken_.reset();
  setDeadline(now + timeouts.write, watchPeriod());
}

void HttpConnection::wroteSome(bool more) {
  const auto now = std::chrono::steady_clock::now();
  deadline_ = now + timeouts.write;
  moved_ = now;
  lookedAt_ = now;
  // Looked at only where a send may wait: the rest of a write that was not taken at once.
  untaken_.reset();
  if (more) untaken_ = platform::UntakenSendBytes(stream.socket().native_handle());
}

void HttpConnection::lookAtPeer(std::chrono::steady_clock::time_point now) {
  if (!writing_ || !untaken_) return;
  auto untaken = platform::UntakenSendBytes(stream.socket().native_handle());
  if (!untaken) return;
  if (*untaken < *untaken_) {
    // Taken at some time since the last look: counted from then, so that the bytes still on their way to a
    // peer that reads nothing, just after the send, do not count as a read long after it. A look that comes
    // late tells nothing of when in its long wait they went.
    moved_ = std::max(lookedAt_, now - period_);
    deadline_ = moved_ + timeouts.write;
  }
  untaken_ = untaken;
  lookedAt_ = now;
}

void HttpConnection::armWatch(std::chrono::steady_clock::time_point at) {
  watchArmed_ = true;
  watch_.expires_at(at);
  watch_.async_wait([weak = weak_from_this()](const beast::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    self->watchArmed_ = false;
    if (ec || self->deadline_ == std::chrono::steady_clock::time_point::max()) return;
    auto now = std::chrono::steady_clock::now();
    self->lookAtPeer(now);
    if (now < self->deadline_) {
      self->armWatch(std::min(self->deadline_, now + self->period_));
      return;
    }
    if (self->writing_ && self->logger) {
      self->logger->logf("http: write to {} made no progress for {} s, closing the connection", self->path,
                         std::chrono::duration_cast<std::chrono::seconds>(now - self->moved_).count());
    }
    self->timedOut_ = true;
    self->closeSocket();
  });
}

HttpExchange::HttpExchange(std::shared_ptr<HttpConnection> conn, beast::flat_buffer& buffer,
                           RequestParser<http::empty_body>& parser)
    : conn_(std::move(conn)), buffer_(buffer), parser_(parser) {
  bodyDone_ = parser_.is_done();
  version_ = parser_.get().version();
  keepAlive_ = parser_.get().keep_alive();
}

asio::awaitable<bool> HttpExchange::readBody(std::size_t cap) {
  if (bodyDone_) co_return true;
  bodyDone_ = true;
  auto& msg = parser_.get();
  if (beast::iequals(msg[http::field::expect], "100-continue")) {
    http::response<http::empty_body> cont{http::status::continue_, msg.version()};
    http::response_serializer<http::empty_body> sr{cont};
    beast::error_code ec;
    co_await writeSerialized(*conn_, sr, false, ec);
    if (ec) co_return false;
  }
  RequestParser<CappedBody> body{std::move(parser_)};
  body.body_limit(boost::none);
  body.get().body().cap = cap;
  // What came in with the head is parsed here: Beast's read hands a result that needs no read of its own
  // over through the scheduler, which costs more than the parse. Eager, one put goes on until the body is
  // done, the bytes run out or the framing fails.
  body.eager(true);
  beast::error_code ec;
  if (buffer_.size() > 0 && !body.is_done()) {
    buffer_.consume(body.put(buffer_.data(), ec));
    if (ec == http::error::need_more) ec = {};
  }
  if (!ec && !body.is_done()) co_await http::async_read(conn_->stream, buffer_, body, Continued(ec));
  if (ec) {
    closeAfter = true;
    // A bad chunk, an oversized trailer or a body cut short: the request is answered, then closed.
    bodyMalformed_ = IsFramingError(ec) || ec == http::error::header_limit;
    co_return false;
  }
  req.body = std::move(body.get().body().data);
  co_return true;
}

namespace {

http::response<http::string_body> ResponseMessage(const Response& r, unsigned version, bool keep) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  for (const auto& h : r.headers) res.insert(h.name, h.value);
  res.body() = r.body;
  res.prepare_payload();
  res.keep_alive(keep);
  return res;
}

}  // namespace

std::string BeastSerialized(const Response& r, unsigned version, bool keep, bool headOnly) {
  auto res = ResponseMessage(r, version, keep);
  return Serialized(res, headOnly);
}

std::string SerializedResponse(const Response& r, unsigned version, bool keep, bool headOnly) {
  // Written directly where the bytes are sure to be Beast's: no field that the payload or the keep-alive
  // rules rewrite, and a status that carries a Content-Length. Every posted message is answered this way.
  const bool direct =
      (version == 10 || version == 11) && r.status >= 200 && r.status <= 599 && r.status != 204 &&
      r.status != 304 && std::ranges::none_of(r.headers, [](const Header& h) {
        return h.name.empty() || beast::iequals(h.name, "Content-Length") ||
               beast::iequals(h.name, "Connection") || beast::iequals(h.name, "Transfer-Encoding");
      });
  if (!direct) return BeastSerialized(r, version, keep, headOnly);
  const auto reason = http::obsolete_reason(static_cast<http::status>(r.status));
  std::string out;
  out.reserve(96 + r.body.size());
  out += version == 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += std::to_string(r.status);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& h : r.headers) {
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  out += "Content-Length: ";
  out += std::to_string(r.body.size());
  out += "\r\n";
  if (version == 11 && !keep) out += "Connection: close\r\n";
  if (version == 10 && keep) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  if (!headOnly) out += r.body;
  return out;
}

http::response<http::string_body> HttpExchange::answered(const Response& r) {
  return ResponseMessage(r, version_, keepAfterAnswer());
}

bool HttpExchange::keepAfterAnswer() {
  responded_ = true;
  bool keep = keepAlive_ && !closeAfter;
  if (!keep) closeAfter = true;
  return keep;
}

std::string HttpExchange::serialized(const Response& r) {
  return SerializedResponse(r, version_, keepAfterAnswer(), req.method == "HEAD");
}

asio::awaitable<bool> HttpExchange::finishSend(std::string_view bytes, std::optional<std::size_t> taken) {
  beast::error_code ec;
  if (!taken) {
    ec = asio::error::broken_pipe;
  } else if (*taken < bytes.size()) {
    conn_->beginWrite();
    const auto rest = asio::buffer(bytes.data() + *taken, bytes.size() - *taken);
    co_await asio::async_write(conn_->stream, rest, WriteProgress(*conn_, kSendSize, rest), Continued(ec));
    conn_->endWrite();
  }
  if (ec) closeAfter = true;
  co_return !ec;
}

asio::awaitable<bool> HttpExchange::send(const Response& r) {
  if (r.body.size() <= kSentAtOnceLimit && platform::CanSendNow()) {
    // Serialized into one buffer and handed to the socket here; only what it does not take at once is
    // written the usual way.
    std::string bytes = serialized(r);
    co_return co_await finishSend(bytes, platform::SendNow(conn_->stream.socket().native_handle(), bytes));
  }
  auto res = answered(r);
  http::response_serializer<http::string_body> sr{res};
  beast::error_code ec;
  co_await writeSerialized(*conn_, sr, req.method == "HEAD", ec);
  if (ec) closeAfter = true;
  co_return !ec;
}

asio::awaitable<bool> HttpExchange::beginStream(const Response& r) {
  responded_ = true;
  closeAfter = true;  // a stream ends with its connection
  http::response<http::empty_body> res{static_cast<http::status>(r.status), version_};
  for (const auto& h : r.headers) res.insert(h.name, h.value);
  if (chunkedStream()) {
    res.chunked(true);
  } else {
    // The body runs until the connection closes, and the header says so.
    res.set(http::field::connection, "close");
  }
  http::response_serializer<http::empty_body> sr{res};
  beast::error_code ec;
  co_await writeSerialized(*conn_, sr, true, ec);
  // The stream ends with its connection: no later request is read from this buffer or parsed with these
  // fields, and an open stream should cost little.
  req = Request{};
  parser_.get() = {};
  buffer_.clear();
  buffer_.shrink_to_fit();
  co_return !ec;
}

std::string FramedChunk(std::span<const std::string_view> pieces) {
  std::size_t size = 0;
  for (auto piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size + 2 * sizeof(std::size_t) + 4);
  fmt::format_to(std::back_inserter(out), "{:x}\r\n", size);
  for (auto piece : pieces) out += piece;
  out += "\r\n";
  return out;
}

// Not a coroutine of its own: the three-piece write is the one frame.
asio::awaitable<bool> HttpExchange::writeChunk(std::string_view data) { return writeChunk(data, {}, {}); }

asio::awaitable<bool> HttpExchange::writeChunk(std::string_view head, std::string_view body,
                                               std::string_view tail) {
  if (head.size() + body.size() + tail.size() == 0) co_return true;
  beast::error_code ec;
  if (chunkedStream() && head.size() + body.size() + tail.size() <= kFramedChunkLimit) {
    const std::string_view all[] = {head, body, tail};
    const std::string framed = FramedChunk(all);
    conn_->beginWrite();
    co_await asio::async_write(conn_->stream, asio::buffer(framed),
                               WriteProgress(*conn_, kSendSize, asio::buffer(framed)), Continued(ec));
    conn_->endWrite();
    co_return !ec;
  }
  const std::array<asio::const_buffer, 3> pieces{asio::buffer(head.data(), head.size()),
                                                 asio::buffer(body.data(), body.size()),
                                                 asio::buffer(tail.data(), tail.size())};
  conn_->beginWrite();
  if (chunkedStream()) {
    const auto chunk = http::make_chunk(pieces);
    co_await asio::async_write(conn_->stream, chunk, WriteProgress(*conn_, kSendSize, chunk), Continued(ec));
  } else {
    co_await asio::async_write(conn_->stream, pieces, WriteProgress(*conn_, kSendSize, pieces),
                               Continued(ec));
  }
  conn_->endWrite();
  co_return !ec;
}

asio::awaitable<bool> HttpExchange::writeChunk(std::span<const std::string_view> pieces) {
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(pieces.size());
  std::size_t size = 0;
  for (auto piece : pieces) {
    buffers.emplace_back(piece.data(), piece.size());
    size += piece.size();
  }
  if (size == 0) co_return true;
  beast::error_code ec;
  // Handed to the socket whole, not 64 KiB a call: a large answer takes a few sends instead of a hundred.
  conn_->beginWrite();
  if (chunkedStream()) {
    const auto chunk = http::make_chunk(buffers);
    co_await asio::async_write(conn_->stream, chunk, WriteProgress(*conn_, kWholeSend, chunk), Continued(ec));
  } else {
    co_await asio::async_write(conn_->stream, buffers, WriteProgress(*conn_, kWholeSend, buffers),
                               Continued(ec));
  }
  conn_->endWrite();
  co_return !ec;
}

asio::awaitable<bool> HttpExchange::writeFramed(std::string_view bytes) {
  beast::error_code ec;
  conn_->beginWrite();
  const auto all = asio::buffer(bytes.data(), bytes.size());
  co_await asio::async_write(conn_->stream, all, WriteProgress(*conn_, kSendSize, all), Continued(ec));
  conn_->endWrite();
  co_return !ec;
}

std::shared_ptr<HttpConnection> HttpExchange::release() {
  conn_->released = true;
  responded_ = true;
  return conn_;
}

HttpServer::HttpServer(asio::io_context& ioc, base::Logger& logger, HttpTimeouts timeouts,
                       AsyncHandler fallback)
    : ioc_(ioc),
      logger_(logger),
      timeouts_(timeouts),
      strand_(asio::make_strand(ioc)),
      acceptor_(strand_),
      backoff_(strand_),
      fallback_(std::move(fallback)) {}

HttpServer::~HttpServer() {
  close();
  // A close still queued on the strand finds the server gone.
  if (closing_) {
    std::lock_guard lock(closing_->mu);
    closing_->server = nullptr;
  }
}

void HttpServer::handle(std::string path, AsyncHandler handler) {
  routes_[std::move(path)] = std::move(handler);
}

const AsyncHandler& HttpServer::route(const std::string& path) const {
  auto it = routes_.find(path);
  return it == routes_.end() ? fallback_ : it->second;
}

base::Status HttpServer::listen(const std::string& host, std::int64_t port) {
  std::string addr = host + ":" + std::to_string(port);
  if (port < 0 || port > 65535) return base::Fail("listen tcp: address " + addr + ": invalid port");
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address(host, ec), static_cast<std::uint16_t>(port));
  if (ec) return base::Fail("listen tcp: address " + addr + ": " + Lower(ec.message()));
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(platform::ListenerAddressOption(), ec);
  if (ec) return base::Fail("listen tcp " + addr + ": socket: " + Lower(ec.message()));
  acceptor_.bind(ep, ec);
  if (ec) {
    acceptor_.close();
    return base::Fail("listen tcp " + addr + ": bind: " + Lower(ec.message()));
  }
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.close();
    return base::Fail("listen tcp " + addr + ": listen: " + Lower(ec.message()));
  }
  port_ = acceptor_.local_endpoint().port();
  return {};
}

void HttpServer::serve(std::function<void(const base::Error&)> onEnd) {
  serving_ = true;
  asio::co_spawn(strand_, acceptLoop(onEnd), [this, onEnd](std::exception_ptr e) {
    if (!e) return;
    // Whatever escaped ends serving with an error for the server's owner; nothing goes on into the thread
    // that runs this handler, which serves every other connection.
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      what = err.what();
    } catch (...) {}
    try {
      logger_.logf("http: accept loop failed: {}", what);
      if (onEnd) onEnd(base::Error("accept: " + what));
    } catch (...) {}
  });
}

asio::awaitable<void> HttpServer::acceptLoop(std::function<void(const base::Error&)> onEnd) {
  auto delay = kFirstBackoff;
  for (;;) {
    beast::error_code ec;
    // Work handed to a connection from another one's thread (a queued answer, a reply from the link) runs on
    // the thread that hands it over, once that thread's handler returns, instead of waking an idle thread
    // for it; a busy pool still takes it from the shared queue.
    tcp::socket socket = co_await acceptor_.async_accept(
        asio::make_strand(asio::prefer(ioc_.get_executor(), asio::execution::relationship.continuation)),
        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      bool closed;
      {
        std::lock_guard lock(mu_);
        closed = closed_;
      }
      if (closed || ec == asio::error::operation_aborted) {
        if (onEnd) onEnd(base::Error("http: Server closed"));
        co_return;
      }
      if (ec == asio::error::connection_aborted) continue;  // that peer gave up; the next may not
      if (IsResourceShortage(ec)) {
        // Out of descriptors or buffers: retrying at once would spin. Wait, longer each time, and keep
        // serving the connections already open meanwhile.
        backoff_.expires_after(delay);
        beast::error_code wait;
        co_await backoff_.async_wait(asio::redirect_error(asio::use_awaitable, wait));
        delay = std::min<std::chrono::milliseconds>(delay * 2, kMaxBackoff);
        continue;
      }
      if (onEnd) onEnd(base::Error("accept tcp: " + Lower(ec.message())));
      co_return;
    }
    delay = kFirstBackoff;
    auto conn = std::make_shared<HttpConnection>(std::move(socket), timeouts_, &logger_);
    {
      std::lock_guard lock(mu_);
      if (closed_) continue;
      conns_.insert(conn);
    }
    if (onAccept) onAccept(conn);
    auto ex = conn->stream.get_executor();
    // Whatever a peer's bytes make escape the session ends that connection only.
    asio::co_spawn(ex, session(conn), [this, conn](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& err) {
        beast::error_code rec;
        auto peer = conn->stream.socket().remote_endpoint(rec);
        logger_.logf("http: connection from {}:{} failed: {}", peer.address().to_string(), peer.port(),
                     err.what());
      } catch (...) {
        logger_.log("http: connection failed");
      }
      drop(conn);
    });
  }
}

void HttpServer::drop(const std::shared_ptr<HttpConnection>& conn) {
  beast::error_code ec;
  conn->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  conn->closeSocket();
  std::lock_guard lock(mu_);
  conns_.erase(conn);
}

namespace {

// Whether the head frames its body one way only: by its length, or by "chunked" as its one and only transfer
// coding (the name in any case), in HTTP/1.1 or later. Any other coding, a list of them, a second
// Transfer-Encoding field or one beside a Content-Length leaves the framing to guesswork.
bool FramedUnambiguously(const http::request<http::empty_body>& head) {
  auto codings = head.equal_range(http::field::transfer_encoding);
  if (codings.first == codings.second) return true;
  if (std::next(codings.first) != codings.second) return false;
  if (head.version() < 11 || head.count(http::field::content_length) > 0) return false;
  return beast::iequals(codings.first->value(), "chunked");
}

// An answer written without an exchange: for heads that cannot be served; the connection closes.
asio::awaitable<void> refuseHead(HttpConnection& conn, int status, std::string_view message) {
  auto res = ResponseMessage(PlainError(status, message), 11, false);
  conn.stream.expires_after(std::chrono::seconds(5));  // a peer that does not read gets no more
  beast::error_code ec;
  co_await http::async_write(conn.stream, res, Continued(ec));
  if (!ec) {
    // Closed with its bytes unread, the socket would answer them with a reset, which can destroy the
    // answer before the peer reads it: the sending side ends first, and what still comes is dropped.
    conn.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    conn.stream.expires_after(kLingerTime);
    char sink[16384];
    for (std::size_t dropped = 0; !ec && dropped < kLingerLimit;)
      dropped += co_await conn.stream.async_read_some(asio::buffer(sink), Continued(ec));
  }
  conn.stream.expires_never();
}

}  // namespace

asio::awaitable<bool> HttpServer::readHead(HttpConnection& conn, beast::flat_buffer& buffer,
                                           RequestParser<http::empty_body>& parser, bool first) {
  beast::error_code ec;
  // No wait is shorter than this, so the connection's one timer never has to be moved earlier.
  const auto period = conn.watchPeriod();
  if (!first && buffer.size() == 0) {
    // Kept alive: the next request may take its time to begin, then its head must come whole.
    conn.setDeadline(std::chrono::steady_clock::now() + timeouts_.idle, period);
    std::size_t n = co_await conn.stream.async_read_some(buffer.prepare(4096), Continued(ec));
    if (ec) {
      conn.clearDeadline();
      co_return false;
    }
    buffer.commit(n);
  }
  conn.setDeadline(std::chrono::steady_clock::now() + timeouts_.head, period);
  co_await http::async_read_header(conn.stream, buffer, parser, Continued(ec));
  conn.clearDeadline();
  if (conn.timedOut()) co_return false;
  if (!ec && !FramedUnambiguously(parser.get())) {
    // Framed one way here and maybe another by a proxy in front: what follows could be a request hidden in
    // this one's body. Nothing more is read from the connection.
    co_await refuseHead(conn, 400, "400 Bad Request");
    co_return false;
  }
  if (!ec) co_return true;
  if (ec == http::error::header_limit) {
    co_await refuseHead(conn, 431, "431 Request Header Fields Too Large");
  } else if (IsFramingError(ec) && ec != http::error::partial_message) {
    co_await refuseHead(conn, 400, "400 Bad Request");
  }
  co_return false;
}

asio::awaitable<void> HttpServer::session(std::shared_ptr<HttpConnection> conn) {
  beast::flat_buffer buffer;
  // The peer's address does not change while the connection lasts: asked once, not per request.
  std::string remote;
  {
    beast::error_code rec;
    auto peer = conn->stream.socket().remote_endpoint(rec);
    remote = peer.address().to_string() + ":" + std::to_string(peer.port());
  }
  for (bool first = true;; first = false) {
    RequestParser<http::empty_body> parser;
    SetUpRequestParser(parser);
    if (!co_await readHead(*conn, buffer, parser, first)) break;
    if (onRequest) onRequest();

    HttpExchange ex(conn, buffer, parser);
    auto& msg = parser.get();
    ex.req.method = std::string(msg.method_string());
    ex.req.target = std::string(msg.target());
    ex.req.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
    // A page on a name rebound to 127.0.0.1 reaches us with its own name (and no Origin on GET). Requests
    // without a Host (HTTP/1.0 tools) come from no browser and go on.
    bool foreignHost = false;
    for (const auto& f : msg) {
      ex.req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
      if (f.name() == http::field::host) {
        std::string_view host = base::TrimSpace(f.value());
        if (!host.empty() && !IsLoopbackHost(host)) foreignHost = true;
      }
    }
    ex.req.remoteAddress = remote;
    if (foreignHost) {
      ex.closeAfter = true;
      co_await ex.send(PlainError(403, "forbidden host"));
      break;
    }

    std::string_view target = ex.req.target;
    if (target.starts_with("http://") || target.starts_with("https://")) {
      std::size_t slash = target.find('/', target.find("//") + 2);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    std::size_t q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    if (q != std::string_view::npos) ex.req.rawQuery = std::string(target.substr(q + 1));
    if (!PathUnescape(rawPath, ex.req.path) || rawPath.empty() || rawPath.front() != '/') {
      ex.closeAfter = true;
      co_await ex.send(PlainError(400, "400 Bad Request"));
      break;
    }

    conn->path = ex.req.path;

    if (ex.req.method != "CONNECT" && !IsCleanPath(ex.req.path)) {
      std::string location = PathEscape(CleanPath(ex.req.path));
      if (!ex.req.rawQuery.empty()) location += "?" + ex.req.rawQuery;
      Response r;
      r.status = 301;
      r.set("Location", location);
      if (ex.req.method == "GET" || ex.req.method == "HEAD") {
        r.set("Content-Type", "text/html; charset=utf-8");
        r.body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
      }
      co_await ex.send(r);
    } else {
      co_await route(ex.req.path)(ex);
    }
    if (conn->released) {
      std::lock_guard lock(mu_);
      conns_.erase(conn);
      co_return;
    }
    if (!ex.responded()) {
      ex.closeAfter = ex.closeAfter || ex.bodyMalformed();
      // Named, not a conditional's temporary inside the co_await: GCC 12 destroys such a temporary twice.
      const Response fallback =
          ex.bodyMalformed() ? PlainError(400, "400 Bad Request") : PlainError(500, "Internal Server Error");
      co_await ex.send(fallback);
    }
    if (ex.closeAfter) break;
    if (!ex.bodyDone()) {
      auto len = parser.content_length();
      if ((len && *len > kDrainLimit) || (!len && parser.chunked())) break;
      if (!co_await ex.readBody(0)) break;
    }
  }
  drop(conn);
}

void HttpServer::close(std::chrono::milliseconds wait) {
  std::set<std::shared_ptr<HttpConnection>> conns;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    conns.swap(conns_);
  }
  if (serving_) {
    // The acceptor and its back-off timer belong to the strand: closed there, and waited for. The wait needs
    // a network thread to run the strand, so it is the owner's: on a network thread it could wait for itself.
    // A strand that no thread runs in time (all of them held up, or the context stopped) is left to close
    // them later, or never: the stop goes on.
    assert(!ioc_.get_executor().running_in_this_thread() && "HttpServer::close on a network thread");
    auto closing = std::make_shared<StrandClose>();
    closing->server = this;
    closing_ = closing;
    asio::post(strand_, [closing] {
      std::lock_guard lock(closing->mu);
      if (auto* server = closing->server) {
        beast::error_code ec;
        server->acceptor_.close(ec);
        server->backoff_.cancel();
      }
      closing->done = true;
      closing->cv.notify_all();
    });
    bool done;
    {
      std::unique_lock lock(closing->mu);
      done = closing->cv.wait_for(lock, wait, [&] { return closing->done; });
    }
    if (!done) {
      logger_.logf("http: listener on port {} not closed after {} ms, going on without it", port_,
                   wait.count());
    }
  } else {
    beast::error_code ec;
    acceptor_.close(ec);  // never served: no other thread has touched it
  }
  for (const auto& c : conns) {
    asio::post(c->stream.get_executor(), [c] {
      if (c->released) return;
      beast::error_code ec;
      c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      c->closeSocket();
    });
  }
}

}  // namespace corvane::bridge
