// The extension link of the real binary, driven by the fake extension: refused hellos, heartbeats,
// the read limit and the health endpoint's view of the connection.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/json.hpp"
#include "base/time.hpp"
#include "e2e/support/core.hpp"
#include "e2e/support/fake_extension.hpp"
#include "e2e/support/process.hpp"
#include "support/wait.hpp"

namespace corvane::e2e {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The same secret is given to the core and to each fake extension, so hellos that sign correctly
// are accepted.
constexpr std::string_view kSecret = "e2e-link-secret";

class ExtensionLink : public ::testing::Test {
 protected:
  // Each test gets a fresh core with its own home and ports, read back from StartCore.
  void SetUp() override {
    auto core = StartCore(home_, {.secret = std::string(kSecret)});
    ASSERT_TRUE(core) << core.error().message();
    core_ = std::move(core->proc);
    wsPort_ = core->wsPort;
    httpPort_ = core->httpPort;
  }
  void TearDown() override {
    // core_ stays null if SetUp failed, and then there is nothing to stop.
    if (!core_) return;
    core_->Interrupt();
    // Every test therefore also checks that an interrupt stops the core with status 0.
    EXPECT_EQ(core_->Wait(), 0) << core_->Stderr();
  }

  // The health payload's "extensionConnected", read over HTTP.
  std::optional<bool> extensionConnected() {
    // Stays empty if a reply arrives without "extensionConnected".
    std::optional<bool> connected;
    // WaitUntil retries the lambda until it returns true. Any parsed HTTP reply ends the loop,
    // while a refused connection, a read error or the 5-second expiry throws and leads to a retry.
    test::WaitUntil([&] {
      try {
        asio::io_context ioc;
        beast::tcp_stream stream(ioc);
        stream.expires_after(std::chrono::seconds(5));
        stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                               static_cast<unsigned short>(httpPort_)));
        // The request is a GET of "/" over HTTP/1.1, and the Host header is set below because
        // HTTP/1.1 requires it.
        http::request<http::empty_body> req{http::verb::get, "/", 11};
        req.set(http::field::host, "127.0.0.1");
        http::write(stream, req);
        beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(stream, buf, res);
        auto body = base::ParseJSON(res.body());
        if (body && body->contains("extensionConnected"))
          connected = (*body)["extensionConnected"].get<bool>();
        return true;
      } catch (const std::exception&) {
        return false;  // the port is not up yet
      }
    });
    return connected;
  }

  void expectClosed(FakeExtension& ext, int code, std::string_view reason) {
    // waitClosed yields nothing while the socket is still open, and that case fails the assertion.
    auto closed = ext.waitClosed();
    ASSERT_TRUE(closed) << "still open";
    EXPECT_EQ(closed->code, code) << closed->error;
    EXPECT_EQ(closed->reason, reason);
  }

  TempDir home_;
  int wsPort_ = 0, httpPort_ = 0;
  std::unique_ptr<Process> core_;
};

TEST_F(ExtensionLink, RefusedHellosCloseWithGoingAway) {
  struct Case {
    std::string name;
    std::function<base::Status(FakeExtension&)> first;
    std::string log;
  };
  // The signature check rejects a wrong secret and timestamps 60 s too old or too new alike. A
  // first message that is not a hello, or not JSON at all, gets its own log line.
  const Case cases[] = {
      {"another secret", [](FakeExtension& e) { return e.sendHello({.secret = "another-secret"}); },
       "extension auth failed: invalid signature"},
      {"stale timestamp",
       [](FakeExtension& e) { return e.sendHello({.timestamp = base::NowUnixMillis() - 60000}); },
       "extension auth failed: invalid signature"},
      {"future timestamp",
       [](FakeExtension& e) { return e.sendHello({.timestamp = base::NowUnixMillis() + 60000}); },
       "extension auth failed: invalid signature"},
      {"heartbeat first", [](FakeExtension& e) { return e.sendHeartbeat(true); },
       "extension auth: first message must be hello"},
      {"not JSON", [](FakeExtension& e) { return e.sendText("hello"); },
       "extension auth: first message must be hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake extension is used for each case, but they all talk to the same core.
    FakeExtension ext{std::string(kSecret)};
    ASSERT_TRUE(ext.connect(static_cast<std::uint16_t>(wsPort_)));
    ASSERT_TRUE(c.first(ext));
    // Every refused hello is closed with code 1001 and the same reason.
    expectClosed(ext, 1001, "server shutting down");
    EXPECT_TRUE(core_->WaitForStderrLine(c.log)) << core_->Stderr();
    EXPECT_EQ(extensionConnected(), false);
  }
  // None of the refused hellos ever reached authentication.
  EXPECT_EQ(core_->Stderr().find("extension authenticated"), std::string::npos);
}

TEST_F(ExtensionLink, HealthFollowsTheConnection) {
  EXPECT_EQ(extensionConnected(), false);
  FakeExtension ext{std::string(kSecret)};
  ASSERT_TRUE(ext.connectWithHello(static_cast<std::uint16_t>(wsPort_)));
  ASSERT_TRUE(core_->WaitForStderrLine("extension authenticated: agent=fake-extension version=0.0.0-test"));
  // The line is written just before the connection is registered.
  test::WaitUntil([&] { return extensionConnected() == true; });
  // The value is checked again because the result of WaitUntil is not checked.
  EXPECT_EQ(extensionConnected(), true);
  // A correctly signed heartbeat is logged as received and leaves the link open.
  ASSERT_TRUE(ext.sendHeartbeat(true));
  ASSERT_TRUE(core_->WaitForStderrLine(R"(extension message received: type "heartbeat")"));
  EXPECT_TRUE(ext.isOpen());
  ext.close();
  ASSERT_TRUE(core_->WaitForStderrLine("extension disconnected"));
  EXPECT_EQ(extensionConnected(), false);
}

TEST_F(ExtensionLink, BadHeartbeatEndsTheLink) {
  FakeExtension ext{std::string(kSecret)};
  ASSERT_TRUE(ext.connectWithHello(static_cast<std::uint16_t>(wsPort_)));
  ASSERT_TRUE(core_->WaitForStderrLine("extension authenticated"));
  // An invalid signature makes the core log the failure, then close with 1001 and mark the
  // extension disconnected.
  ASSERT_TRUE(ext.sendHeartbeat(false));
  expectClosed(ext, 1001, "Invalid heartbeat signature");
  EXPECT_TRUE(core_->WaitForStderrLine("extension heartbeat signature verification failed"));
  EXPECT_TRUE(core_->WaitForStderrLine("extension disconnected"));
  EXPECT_EQ(extensionConnected(), false);
}

TEST_F(ExtensionLink, ReadLimitIs32MiB) {
  FakeExtension ext{std::string(kSecret)};
  ASSERT_TRUE(ext.connectWithHello(static_cast<std::uint16_t>(wsPort_)));
  ASSERT_TRUE(core_->WaitForStderrLine("extension authenticated"));
  // 32 << 20 is 33554432 bytes, the size that appears in the log line below.
  const std::size_t limit = 32u << 20;
  // At the limit the message is read (and ignored as undecodable); the link stays.
  ASSERT_TRUE(ext.sendText(std::string(limit, ' ')));
  ASSERT_TRUE(core_->WaitForStderrLine("extension message received: undecodable message (33554432 bytes)"));
  EXPECT_TRUE(ext.isOpen());
  // One byte more ends the connection: the WebSocket layer closes it with 1009.
  (void)ext.sendText(std::string(limit + 1, ' '));  // the write may be cut off midway
  auto closed = ext.waitClosed();
  ASSERT_TRUE(closed) << "still open";
  // Code 1009 is the WebSocket close code for a message that is too big.
  EXPECT_EQ(closed->code, 1009) << closed->error;
  EXPECT_TRUE(core_->WaitForStderrLine("extension read error (disconnect cause): "));
  EXPECT_TRUE(core_->WaitForStderrLine("extension disconnected"));
  EXPECT_EQ(extensionConnected(), false);
}

}  // namespace
}  // namespace corvane::e2e
