#pragma once
// What the round-trip benchmarks share: latency percentiles, a free port, a silent log sink, and a
// plain WebSocket server end that measures echo round trips as the baseline for the link.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace corvane::bench_support {

using Clock = std::chrono::steady_clock;

struct Percentiles {
  double p50us = 0, p99us = 0;
};

inline double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

inline Percentiles PercentilesOf(std::vector<Clock::duration> lat) {
  std::sort(lat.begin(), lat.end());
  return {Micros(lat[lat.size() / 2]), Micros(lat[std::min(lat.size() - 1, lat.size() * 99 / 100)])};
}

inline void DiscardLine(void*, std::string_view) {}

inline std::uint16_t FreePort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// A plain WebSocket server end on the core's own thread pool: accepts one peer and sends it frames.
class EchoServer {
 public:
  explicit EchoServer(boost::asio::io_context& ioc)
      : acceptor_(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void acceptOne() {
    accepted_ = boost::asio::co_spawn(acceptor_.get_executor(), accept(), boost::asio::use_future);
  }
  void waitAccepted() { accepted_.get(); }

  // One frame at a time: each latency is a write and the peer's answer.
  std::vector<Clock::duration> sequential(std::string frame, int n) {
    return boost::asio::co_spawn(ws_->get_executor(), runSequential(std::move(frame), n),
                                 boost::asio::use_future)
        .get();
  }
  // Every frame sent at once; each latency runs from the start to its answer.
  std::vector<Clock::duration> concurrent(std::string frame, int n) {
    return boost::asio::co_spawn(ws_->get_executor(), runConcurrent(std::move(frame), n),
                                 boost::asio::use_future)
        .get();
  }

 private:
  using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

  boost::asio::awaitable<void> accept() {
    auto s = co_await acceptor_.async_accept(boost::asio::make_strand(acceptor_.get_executor()),
                                             boost::asio::use_awaitable);
    ws_.emplace(std::move(s));
    co_await ws_->async_accept(boost::asio::use_awaitable);
    ws_->read_message_max(64u << 20);
    ws_->text(true);
  }
  boost::asio::awaitable<std::vector<Clock::duration>> runSequential(std::string frame, int n) {
    std::vector<Clock::duration> lat;
    lat.reserve(n);
    boost::beast::flat_buffer buf;
    for (int i = 0; i < n; ++i) {
      auto t = Clock::now();
      co_await ws_->async_write(boost::asio::buffer(frame), boost::asio::use_awaitable);
      buf.clear();
      co_await ws_->async_read(buf, boost::asio::use_awaitable);
      lat.push_back(Clock::now() - t);
    }
    co_return lat;
  }
  boost::asio::awaitable<std::vector<Clock::duration>> runConcurrent(std::string frame, int n) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::vector<Clock::duration> lat;
    lat.reserve(n);
    auto t0 = Clock::now();
    auto writer = [&]() -> boost::asio::awaitable<void> {
      for (int i = 0; i < n; ++i)
        co_await ws_->async_write(boost::asio::buffer(frame), boost::asio::use_awaitable);
    };
    auto reader = [&]() -> boost::asio::awaitable<void> {
      boost::beast::flat_buffer buf;
      for (int i = 0; i < n; ++i) {
        buf.clear();
        co_await ws_->async_read(buf, boost::asio::use_awaitable);
        lat.push_back(Clock::now() - t0);
      }
    };
    co_await (writer() && reader());
    co_return lat;
  }

  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<Stream> ws_;
  std::future<void> accepted_;
};

}  // namespace corvane::bench_support
