#pragma once
// The HTTP/1.1 server on Beast: exact-path routing with a fallback, the redirect of unclean paths,
// per-connection coroutines, capped body reading, streamed answers, and immediate close of every
// connection. Only transport files include this header.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/error.hpp"
#include "bridge/http.hpp"

namespace corvane::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A body that keeps at most `cap` bytes and discards the rest, so that a capped route can read a
// request of any length without holding it.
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
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (length)
        v_.data.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(*length, std::min<std::size_t>(v_.cap, 64u << 20))));
    }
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

struct HttpConnection {
  explicit HttpConnection(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  bool released = false;  // taken over by a WebSocket; the server no longer closes it
};

// One request on a connection, as a route's handler sees it.
class HttpExchange {
 public:
  HttpExchange(std::shared_ptr<HttpConnection> conn, beast::flat_buffer& buffer,
               http::request_parser<http::empty_body>& parser);

  Request req;  // header fields; the body only after readBody

  // Reads the body, keeping at most cap bytes (0 drains it). False when the connection failed.
  asio::awaitable<bool> readBody(std::size_t cap);
  // Sends a whole answer with Content-Length (no body for HEAD).
  asio::awaitable<bool> send(const Response& res);
  // Streams: the header now (chunked), then each write flushed as one chunk.
  asio::awaitable<bool> beginStream(const Response& head);
  asio::awaitable<bool> writeChunk(std::string_view data);
  // Completes when the peer closes the connection or it fails (for streams that only write).
  asio::awaitable<void> waitPeerGone();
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
  http::request_parser<http::empty_body>& parser_;
  bool responded_ = false;
  bool bodyDone_ = false;
  // Read from the header before readBody moves the parser on.
  unsigned version_ = 11;
  bool keepAlive_ = true;
};

using AsyncHandler = std::function<asio::awaitable<void>(HttpExchange&)>;

class HttpServer {
 public:
  HttpServer(asio::io_context& ioc, AsyncHandler fallback);
  ~HttpServer();

  void handle(std::string path, AsyncHandler handler);  // exact, case-sensitive path
  // Binds and listens on host:port.
  base::Status listen(const std::string& host, std::int64_t port);
  std::uint16_t port() const { return port_; }
  // Accepts until closed; onEnd gets the error that ended serving.
  void serve(std::function<void(const base::Error&)> onEnd);
  // Closes the listener and every connection not taken over, at once.
  void close();

 private:
  asio::awaitable<void> acceptLoop(std::function<void(const base::Error&)> onEnd);
  asio::awaitable<void> session(std::shared_ptr<HttpConnection> conn);
  const AsyncHandler& route(const std::string& path) const;

  asio::io_context& ioc_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  AsyncHandler fallback_;
  std::unordered_map<std::string, AsyncHandler> routes_;
  std::mutex mu_;
  std::set<std::shared_ptr<HttpConnection>> conns_;
  bool closed_ = false;
};

// The cleaned form of a request path ("." and ".." segments resolved, repeated slashes folded, a
// closing slash kept), as the router redirects to it.
std::string CleanPath(std::string_view path);

}  // namespace corvane::bridge
