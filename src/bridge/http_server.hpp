#pragma once
// The HTTP/1.1 server on Beast: exact-path routing with a fallback, the redirect of unclean paths,
// per-connection coroutines, capped body reading, streamed answers, and immediate close of every
// connection. Only transport files include this header.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/error.hpp"
#include "base/logger.hpp"
#include "bridge/http.hpp"

namespace corvane::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The most one header field (name or value) may hold: the fields container cannot store more, and would throw
// for it.
inline constexpr std::size_t kHeaderFieldLimit = 65533;
// The header block as a whole: 1 MiB of fields, as the platform allows.
inline constexpr std::uint32_t kHeaderLimit = (1u << 20) + 4096;

// The bytes of a whole answer (its head alone for headOnly) as Beast's serializer writes them for the
// HTTP version and keep-alive given; SerializedResponse writes the same bytes directly where it can.
std::string BeastSerialized(const Response& r, unsigned version, bool keep, bool headOnly);
std::string SerializedResponse(const Response& r, unsigned version, bool keep, bool headOnly);

// A request parser that refuses an oversized field (header or chunked trailer) with header_limit before the
// fields container sees it.
template <class Body>
class RequestParser : public http::request_parser<Body> {
 public:
  RequestParser() = default;
  // Moves on from the head's parser to one that reads the body.
  template <class Other>
  explicit RequestParser(RequestParser<Other>&& head)
      : http::request_parser<Body>(static_cast<http::request_parser<Other>&&>(head)) {}

 private:
  void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                     beast::error_code& ec) override {
    if (nameText.size() > kHeaderFieldLimit || value.size() > kHeaderFieldLimit) {
      ec = http::error::header_limit;
      return;
    }
    this->get().insert(name, nameText, value);
  }
};

// The server's limits on one request head: the block limit and no body limit (routes cap bodies).
void SetUpRequestParser(http::basic_parser<true>& parser);

// A body that keeps at most `cap` bytes and discards the rest, so that a capped route can read a request of
// any length without holding it. It grows with the bytes that arrive, never with the length the peer
// declares.
struct CappedBody {
  struct value_type {
    std::string data;
    std::size_t cap = 0;
    bool truncated = false;
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& v) : v_(v) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      std::size_t total = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        asio::const_buffer b = *it;
        total += b.size();
        std::size_t room = v_.cap - std::min(v_.cap, v_.data.size());
        std::size_t take = std::min(room, b.size());
        v_.data.append(static_cast<const char*>(b.data()), take);
        if (take < b.size()) v_.truncated = true;
      }
      return total;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& v_;
  };
};

struct HttpConnection : std::enable_shared_from_this<HttpConnection> {
  explicit HttpConnection(tcp::socket s, HttpTimeouts t = {}, base::Logger* log = nullptr)
      : stream(std::move(s)), timeouts(t), logger(log), watch_(stream.get_executor()) {}
  ~HttpConnection() { runBeforeClose(); }
  beast::tcp_stream stream;
  const HttpTimeouts timeouts;
  base::Logger* const logger;  // for the line of a write cut; none logs nothing
  std::string path;            // of the request served last, which that line names
  bool released = false;       // taken over by a WebSocket; the server no longer closes it
  // Runs once, on the connection's executor, before its socket closes: for whoever else sends on the
  // socket's handle, which is then free to be reused.
  std::function<void()> beforeClose;
  // Every close of the socket goes through here. Connection executor only.
  void closeSocket() {
    runBeforeClose();
    beast::error_code ignored;
    // Cancelled first: under wine a close alone leaves a pending send waiting, and the peer connected.
    stream.socket().cancel(ignored);
    stream.socket().close(ignored);
  }

  // The waits between requests: the socket closes once `deadline` passes (a pending read then fails). A
  // new deadline only moves a number: the one timer is armed at most `period` ahead (no deadline is
  // nearer than that), and on firing it looks at the deadline in force, so no request arms or cancels it.
  // Connection executor only.
  void setDeadline(std::chrono::steady_clock::time_point deadline,
                   std::chrono::steady_clock::duration period);
  void clearDeadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }
  bool timedOut() const { return timedOut_; }
  // No deadline is nearer than this; a write waiting on its socket is looked at this often.
  std::chrono::steady_clock::duration watchPeriod() const {
    return std::min({timeouts.head, timeouts.idle, timeouts.write / 4});
  }
  // A write to the peer: the socket closes once the peer has taken no byte of it for the write time-out.
  // Each send that moves bytes renews the deadline (a number, no timer call); so does a look of the watch
  // that finds fewer bytes waiting in the socket for the peer than the last look did, since a send into a
  // large socket buffer may wait minutes for a slow reader that reads all along. The end of the write
  // clears it, so a stream waiting for its next message has none. `more`: the write goes on past this send,
  // which may then wait.
  void beginWrite();
  void wroteSome(bool more);
  void endWrite() {
    writing_ = false;
    clearDeadline();
  }

 private:
  void armWatch(std::chrono::steady_clock::time_point at);
  // A look at what the peer took of a write that waits; bytes taken since the last look move the deadline
  // on from the earliest time they may have gone.
  void lookAtPeer(std::chrono::steady_clock::time_point now);
  void runBeforeClose() {
    if (auto hook = std::exchange(beforeClose, nullptr)) hook();
  }

  asio::steady_timer watch_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::duration period_{};
  bool watchArmed_ = false;
  bool timedOut_ = false;
  // The write under way: when it last moved, and the bytes the socket held for the peer at the last look
  // (none: not looked at since its last send, or the system does not tell).
  bool writing_ = false;
  std::chrono::steady_clock::time_point moved_{};
  std::chrono::steady_clock::time_point lookedAt_{};
  std::optional<std::size_t> untaken_;
};

// One request on a connection, as a route's handler sees it.
class HttpExchange {
 public:
  HttpExchange(std::shared_ptr<HttpConnection> conn, beast::flat_buffer& buffer,
               RequestParser<http::empty_body>& parser);

  Request req;  // header fields; the body only after readBody

  // Reads the body, keeping at most cap bytes (0 drains it). False when the connection failed or the body's
  // framing is broken (then bodyMalformed()).
  asio::awaitable<bool> readBody(std::size_t cap);
  bool bodyMalformed() const { return bodyMalformed_; }
  // Sends a whole answer with Content-Length (no body for HEAD).
  asio::awaitable<bool> send(const Response& res);
  // The bytes of a small answer (as send() writes them), for a sender that hands them to the socket itself;
  // the exchange counts as answered from here on. finishSend() then writes what the socket did not take,
  // given what SendNow returned (none: the socket failed).
  std::string serialized(const Response& res);
  asio::awaitable<bool> finishSend(std::string_view bytes, std::optional<std::size_t> taken);
  // Streams: the header now (chunked), then each write flushed as one chunk. A stream keeps nothing of its
  // request: its fields and read buffer are let go once the header is out. HTTP/1.0 has no chunks: there
  // each write goes out as it is, and the close of the connection ends the stream.
  asio::awaitable<bool> beginStream(const Response& head);
  bool chunkedStream() const { return version_ >= 11; }
  asio::awaitable<bool> writeChunk(std::string_view data);
  // One chunk of three pieces, sent together without being joined first.
  asio::awaitable<bool> writeChunk(std::string_view head, std::string_view body, std::string_view tail);
  // One chunk of any number of pieces, the same way.
  asio::awaitable<bool> writeChunk(std::span<const std::string_view> pieces);
  // Bytes already framed as (part of) a chunk, or of an unframed stream.
  asio::awaitable<bool> writeFramed(std::string_view bytes);
  // Calls onGone on the connection's executor once the peer closes the connection or it fails (for streams
  // that only write), then cancels what is still pending on it. No task waits meanwhile: an open stream
  // holds one small read.
  template <class OnGone>
  void watchPeerGone(OnGone onGone);
  // Hands the connection over (WebSocket upgrade).
  std::shared_ptr<HttpConnection> release();

  http::request<http::empty_body>& message() { return parser_.get(); }
  beast::flat_buffer& buffer() { return buffer_; }
  const std::shared_ptr<HttpConnection>& connection() const { return conn_; }
  bool responded() const { return responded_; }
  bool bodyDone() const { return bodyDone_; }
  bool closeAfter = false;

 private:
  std::shared_ptr<HttpConnection> conn_;
  beast::flat_buffer& buffer_;
  RequestParser<http::empty_body>& parser_;
  bool responded_ = false;
  bool bodyDone_ = false;
  bool bodyMalformed_ = false;
  // The answer's message; the exchange counts as answered, and closes after it unless kept alive.
  http::response<http::string_body> answered(const Response& r);
  bool keepAfterAnswer();  // counts the exchange as answered: whether the connection stays open after it
  // Read from the header before readBody moves the parser on.
  unsigned version_ = 11;
  bool keepAlive_ = true;
};

namespace detail {

template <class OnGone>
struct PeerWatch {
  PeerWatch(std::shared_ptr<HttpConnection> c, OnGone f) : conn(std::move(c)), onGone(std::move(f)) {}
  std::shared_ptr<HttpConnection> conn;
  OnGone onGone;
  char sink[64];  // whatever the peer sends on a stream is read and dropped

  static void read(std::shared_ptr<PeerWatch> self) {
    // Taken before the call: its arguments may be evaluated in any order, and the handler takes self.
    auto& socket = self->conn->stream.socket();
    auto sink = asio::buffer(self->sink);
    socket.async_read_some(sink, [self = std::move(self)](const beast::error_code& ec, std::size_t) mutable {
      if (!ec) return read(std::move(self));
      self->onGone();
      beast::error_code ignored;
      self->conn->stream.socket().cancel(ignored);
    });
  }
};

}  // namespace detail

template <class OnGone>
void HttpExchange::watchPeerGone(OnGone onGone) {
  detail::PeerWatch<OnGone>::read(std::make_shared<detail::PeerWatch<OnGone>>(conn_, std::move(onGone)));
}

using AsyncHandler = std::function<asio::awaitable<void>(HttpExchange&)>;

class HttpServer {
 public:
  HttpServer(asio::io_context& ioc, base::Logger& logger, HttpTimeouts timeouts, AsyncHandler fallback);
  ~HttpServer();

  void handle(std::string path, AsyncHandler handler);  // exact, case-sensitive path
  // Called on the connection's thread for every request head read, before it is routed.
  std::function<void()> onRequest;
  // Called for every connection accepted, before it is served.
  std::function<void(const std::shared_ptr<HttpConnection>&)> onAccept;
  // Binds and listens on host:port.
  base::Status listen(const std::string& host, std::int64_t port);
  std::uint16_t port() const { return port_; }
  // Accepts until closed; onEnd gets the error that ended serving.
  void serve(std::function<void(const base::Error&)> onEnd);
  // Closes the listener and every connection not taken over, at once. Waits at most `wait` for the
  // listener's strand; past that it logs and returns, leaving the strand to close the listener when it runs.
  void close(std::chrono::milliseconds wait = kCloseWait);
  static constexpr std::chrono::milliseconds kCloseWait{5000};

 private:
  asio::awaitable<void> acceptLoop(std::function<void(const base::Error&)> onEnd);
  asio::awaitable<void> session(std::shared_ptr<HttpConnection> conn);
  // Waits for the next request's head under the idle and head time-outs; false when the connection ended (an
  // answer for a head that cannot be served has been sent then).
  asio::awaitable<bool> readHead(HttpConnection& conn, beast::flat_buffer& buffer,
                                 RequestParser<http::empty_body>& parser, bool first);
  void drop(const std::shared_ptr<HttpConnection>& conn);
  const AsyncHandler& route(const std::string& path) const;

  asio::io_context& ioc_;
  base::Logger& logger_;
  HttpTimeouts timeouts_;
  // The acceptor and the back-off timer belong to this strand; close() closes them there.
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  asio::steady_timer backoff_;
  bool serving_ = false;
  std::uint16_t port_ = 0;
  AsyncHandler fallback_;
  std::unordered_map<std::string, AsyncHandler> routes_;
  std::mutex mu_;
  std::set<std::shared_ptr<HttpConnection>> conns_;
  bool closed_ = false;
  // The close handed to the strand, which may run after close() gave up on it, or after the server went.
  struct StrandClose {
    std::mutex mu;
    std::condition_variable cv;
    HttpServer* server = nullptr;  // none once the server is gone
    bool done = false;
  };
  std::shared_ptr<StrandClose> closing_;
};

// The pieces framed as one chunk of the chunked encoding (lower-case hex size, CRLF, pieces, CRLF), in one
// text. Short chunks go out this way: a gather write through the stream takes a handler of over a KiB,
// which the handler cache does not keep.
std::string FramedChunk(std::span<const std::string_view> pieces);
inline constexpr std::size_t kFramedChunkLimit = 960;

// Whether a Host header names this machine's loopback: localhost, 127.0.0.1 or [::1], with any port or none.
// A page on a name rebound to 127.0.0.1 sends that name.
bool IsLoopbackHost(std::string_view host);

// The cleaned form of a request path ("." and ".." segments resolved, repeated slashes folded, a
// closing slash kept), as the router redirects to it.
std::string CleanPath(std::string_view path);

}  // namespace corvane::bridge
