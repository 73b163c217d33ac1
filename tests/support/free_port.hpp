#pragma once
// A loopback port that was free a moment ago, for a server under test to listen on.
#include <cstdint>
#include <mutex>
#include <random>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace corvane::test {

// Below the system's ephemeral range (32768 and up here): a port the system hands out for an outgoing
// connection, which every test on the machine makes, could take ours between this probe and the server's
// bind. A port is never handed out twice in one process.
inline std::uint16_t FreePort() {
  namespace asio = boost::asio;
  static std::mutex mu;
  static std::set<std::uint16_t> given;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  asio::io_context ioc;
  std::uniform_int_distribution<int> pick(20000, 32767);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(rng));
    if (given.contains(port)) continue;
    boost::system::error_code ec;
    asio::ip::tcp::acceptor probe(ioc);
    probe.open(asio::ip::tcp::v4(), ec);
    if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) probe.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) continue;
    given.insert(port);
    return port;
  }
  asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

}  // namespace corvane::test
