#include "bridge/http_server.hpp"

#include <future>
#include <vector>

#include "platform/socket.hpp"

namespace corvane::bridge {

namespace {

constexpr std::uint32_t kHeaderLimit = (1u << 20) + 4096;  // 1 MiB of header fields, as the platform allows
constexpr std::uint64_t kDrainLimit = 256u << 10;          // bodies left unread are drained up to this size

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool PathUnescape(std::string_view s, std::string& out) {
  out.clear();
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

}  // namespace

std::string CleanPath(std::string_view p) {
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

HttpExchange::HttpExchange(std::shared_ptr<HttpConnection> conn, beast::flat_buffer& buffer,
                           http::request_parser<http::empty_body>& parser)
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
    beast::error_code ec;
    co_await http::async_write(conn_->stream, cont, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
  }
  http::request_parser<CappedBody> body{std::move(parser_)};
  body.body_limit(boost::none);
  body.get().body().cap = cap;
  beast::error_code ec;
  co_await http::async_read(conn_->stream, buffer_, body, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    closeAfter = true;
    co_return false;
  }
  req.body = std::move(body.get().body().data);
  co_return true;
}

asio::awaitable<bool> HttpExchange::send(const Response& r) {
  responded_ = true;
  http::response<http::string_body> res{static_cast<http::status>(r.status), version_};
  for (const auto& h : r.headers) res.insert(h.name, h.value);
  bool head = req.method == "HEAD";
  res.body() = r.body;
  res.prepare_payload();
  bool keep = keepAlive_ && !closeAfter;
  res.keep_alive(keep);
  beast::error_code ec;
  if (head) {
    http::response_serializer<http::string_body> sr{res};
    co_await http::async_write_header(conn_->stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await http::async_write(conn_->stream, res, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec || !keep) closeAfter = true;
  co_return !ec;
}

asio::awaitable<bool> HttpExchange::beginStream(const Response& r) {
  responded_ = true;
  closeAfter = true;  // a stream ends with its connection
  http::response<http::empty_body> res{static_cast<http::status>(r.status), version_};
  for (const auto& h : r.headers) res.insert(h.name, h.value);
  res.chunked(true);
  http::response_serializer<http::empty_body> sr{res};
  beast::error_code ec;
  co_await http::async_write_header(conn_->stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<bool> HttpExchange::writeChunk(std::string_view data) {
  if (data.empty()) co_return true;
  beast::error_code ec;
  co_await asio::async_write(conn_->stream, http::make_chunk(asio::buffer(data.data(), data.size())),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<void> HttpExchange::waitPeerGone() {
  char sink[512];
  for (;;) {
    beast::error_code ec;
    co_await conn_->stream.socket().async_read_some(asio::buffer(sink),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

std::shared_ptr<HttpConnection> HttpExchange::release() {
  conn_->released = true;
  responded_ = true;
  return conn_;
}

HttpServer::HttpServer(asio::io_context& ioc, AsyncHandler fallback)
    : ioc_(ioc), acceptor_(ioc), fallback_(std::move(fallback)) {}

HttpServer::~HttpServer() { close(); }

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
  asio::co_spawn(acceptor_.get_executor(), acceptLoop(std::move(onEnd)), asio::detached);
}

asio::awaitable<void> HttpServer::acceptLoop(std::function<void(const base::Error&)> onEnd) {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor_.async_accept(asio::make_strand(ioc_),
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
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space) {
        continue;  // transient, as every server retries
      }
      if (onEnd) onEnd(base::Error("accept tcp: " + Lower(ec.message())));
      co_return;
    }
    auto conn = std::make_shared<HttpConnection>(std::move(socket));
    {
      std::lock_guard lock(mu_);
      if (closed_) continue;
      conns_.insert(conn);
    }
    auto ex = conn->stream.get_executor();
    asio::co_spawn(ex, session(conn), asio::detached);
  }
}

asio::awaitable<void> HttpServer::session(std::shared_ptr<HttpConnection> conn) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    beast::error_code ec;
    co_await http::async_read_header(conn->stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;

    HttpExchange ex(conn, buffer, parser);
    auto& msg = parser.get();
    ex.req.method = std::string(msg.method_string());
    ex.req.target = std::string(msg.target());
    for (const auto& f : msg)
      ex.req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    beast::error_code rec;
    ex.req.remoteAddress = conn->stream.socket().remote_endpoint(rec).address().to_string() + ":" +
                           std::to_string(conn->stream.socket().remote_endpoint(rec).port());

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

    std::string clean = CleanPath(ex.req.path);
    if (clean != ex.req.path && ex.req.method != "CONNECT") {
      std::string location = PathEscape(clean);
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
    if (!ex.responded()) co_await ex.send(PlainError(500, "Internal Server Error"));
    if (ex.closeAfter) break;
    if (!ex.bodyDone()) {
      auto len = parser.content_length();
      if ((len && *len > kDrainLimit) || (!len && parser.chunked())) break;
      if (!co_await ex.readBody(0)) break;
    }
  }
  beast::error_code ec;
  conn->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  conn->stream.socket().close(ec);
  std::lock_guard lock(mu_);
  conns_.erase(conn);
}

void HttpServer::close() {
  std::set<std::shared_ptr<HttpConnection>> conns;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    conns.swap(conns_);
  }
  // The acceptor belongs to the io threads; close it there and wait briefly for that to happen.
  auto done = std::make_shared<std::promise<void>>();
  auto closed = done->get_future();
  asio::post(acceptor_.get_executor(), [this, done] {
    beast::error_code ec;
    acceptor_.close(ec);
    done->set_value();
  });
  if (closed.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    beast::error_code ec;
    acceptor_.close(ec);
  }
  for (const auto& c : conns) {
    asio::post(c->stream.get_executor(), [c] {
      if (c->released) return;
      beast::error_code ec;
      c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      c->stream.socket().close(ec);
    });
  }
}

}  // namespace corvane::bridge
