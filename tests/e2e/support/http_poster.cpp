/*
 * Posts HTTP/1.1 requests over one kept-alive loopback connection and drives each operation to
 * completion on a private io_context. The stream is created when first needed and dropped after
 * any failure, or when the answer says not to keep the connection alive, so the next post
 * reconnects.
 */
#include "e2e/support/http_poster.hpp"

#include <optional>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace corvane::e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct HttpPoster::Impl {
  int port;
  asio::io_context ioc;
  std::optional<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
};

HttpPoster::HttpPoster(int port) : impl_(std::make_unique<Impl>()) { impl_->port = port; }

HttpPoster::~HttpPoster() = default;

base::Result<HttpReply> HttpPoster::post(std::string_view target, const HeaderList& headers,
                                         std::string_view body, std::chrono::milliseconds timeout) {
  Impl& im = *impl_;
  // Each request runs its operations on the poster's own context until they finish or time out.
  auto run = [&](auto op) -> beast::error_code {
    beast::error_code result = beast::error::timeout;
    im.stream->expires_after(timeout);
    op([&](beast::error_code ec, auto&&...) { result = ec; });
    im.ioc.restart();
    im.ioc.run();
    return result;
  };
  // At most two attempts: a second is made only after a reused connection fails.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool fresh = false;
    if (!im.stream) {
      im.stream.emplace(im.ioc);
      im.buffer.clear();
      asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(im.port));
      // A failed connect drops the half-made stream, so the next post starts over.
      if (auto ec = run([&](auto done) { im.stream->async_connect(ep, done); })) {
        im.stream.reset();
        return base::Fail("connect: " + ec.message());
      }
      fresh = true;
    }
    http::request<http::string_body> req{http::verb::post, std::string(target), 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(im.port));
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = std::string(body);
    req.prepare_payload();
    http::response<http::string_body> res;
    auto ec = run([&](auto done) { http::async_write(*im.stream, req, done); });
    if (!ec) ec = run([&](auto done) { http::async_read(*im.stream, im.buffer, res, done); });
    if (ec) {
      im.stream.reset();
      // A failure on a fresh connection, or any time-out, is reported rather than retried, so a
      // slow server never gets the request twice.
      if (!fresh && ec != beast::error::timeout) continue;  // the server closed a kept-alive connection
      return base::Fail("post: " + ec.message());
    }
    HttpReply reply;
    reply.status = static_cast<int>(res.result_int());
    for (const auto& f : res)
      reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    reply.body = std::move(res.body());
    // Without keep-alive, the next post opens a new connection.
    if (!res.keep_alive()) im.stream.reset();
    return reply;
  }
  return base::Fail("post: connection closed");
}

}  // namespace corvane::e2e
