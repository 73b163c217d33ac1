// The real binary against peers that do not play by the rules: oversized header fields, bodies
// declared far larger than sent, broken framing, foreign Host names, descriptor exhaustion, and
// extension links that misbehave or vanish. The server must answer or drop only that peer, and go
// on serving everyone else.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "base/json.hpp"
#include "e2e/support/core.hpp"
#include "e2e/support/fake_extension.hpp"
#include "e2e/support/http_poster.hpp"
#include "e2e/support/mcp_client.hpp"
#include "e2e/support/process.hpp"
#include "support/portable.hpp"
#include "support/wait.hpp"

namespace corvane::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSecret = "e2e-hostile-secret";

// The upgrade request of the WebSocket port, with extra header lines.
std::string UpgradeRequest(std::string_view extra) {
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         std::string(extra) + "\r\n";
}

#if !defined(_WIN32)
// The VmSize of a process in bytes, or 0.
std::uint64_t VirtualSize(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}
#endif

class HostilePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    Environment extra;
    adjustEnvironment(extra);
    auto core = StartCore(home_, {.secret = std::string(kSecret), .env = std::move(extra), .readyLine = ""});
    ASSERT_TRUE(core) << core.error().message();
    core_ = std::move(core->proc);
    wsPort_ = core->wsPort;
    httpPort_ = core->httpPort;
    ASSERT_TRUE(WaitForHttpPort(httpPort_)) << core_->Stderr();
    ASSERT_TRUE(core_->WaitForStderr("WebSocket server listening")) << core_->Stderr();
  }
  void TearDown() override {
    if (!core_) return;
    core_->Interrupt();
    EXPECT_EQ(core_->Wait(), 0) << core_->Stderr();
  }

  virtual void adjustEnvironment(std::map<std::string, std::optional<std::string>>&) {}

  // The core is still up and its health endpoint answers on a fresh connection.
  void expectHealthy() {
    ASSERT_FALSE(core_->Exited()) << core_->Stderr();
    auto r = HttpCall(httpPort_, "GET", "/", {}, {}, 5s);
    ASSERT_TRUE(r) << r.error().message() << "\n" << core_->Stderr();
    EXPECT_EQ(r->status, 200);
  }

  TempDir home_;
  int wsPort_ = 0, httpPort_ = 0;
  std::unique_ptr<Process> core_;
};

TEST_F(HostilePeer, OversizedHeaderFieldsAreRefusedOnBothPorts) {
  const std::string at = std::string(65534, 'a'), over = std::string(70000, 'b');
  std::string manyFields;  // each field fits, the block does not
  for (int i = 0; i < 20; ++i)
    manyFields += "X-Fill-" + std::to_string(i) + ": " + std::string(60000, 'c') + "\r\n";
  struct Case {
    std::string name;
    bool wsPort;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"value of 65,534 bytes", false, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + at + "\r\n\r\n", 431},
      {"value of 70,000 bytes on an api route", false,
       "POST /api/session/humanize-token HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + over + "\r\n\r\n", 431},
      {"name of 65,534 bytes", false, "GET /sse HTTP/1.1\r\nHost: 127.0.0.1\r\n" + at + ": 1\r\n\r\n", 431},
      {"name of 70,000 bytes", false, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + over + ": 1\r\n\r\n", 431},
      {"header block over the limit", false, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + manyFields + "\r\n",
       431},
      {"upgrade with a value of 65,534 bytes", true, UpgradeRequest("X-Big: " + at + "\r\n"), 431},
      {"upgrade with a name of 70,000 bytes", true, UpgradeRequest(over + ": 1\r\n"), 431},
      {"chunked trailer of 70,000 bytes", false,
       "POST /api/session/humanize-token HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\n{}\r\n0\r\nX-Trailer: " +
           over + "\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = RawConnection::Open(c.wsPort ? wsPort_ : httpPort_);
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE((*conn)->send(c.request));
    auto reply = (*conn)->readReply(5s);
    ASSERT_TRUE(reply) << reply.error().message() << "\n" << core_->Stderr();
    EXPECT_EQ(reply->status, c.status) << reply->body;
    EXPECT_TRUE((*conn)->waitClosed(5s)) << "the connection stays open";
    expectHealthy();
  }
}

TEST_F(HostilePeer, DeclaredLengthReservesNothing) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs an address-space limit and /proc";
#else
  const std::uint64_t vm = VirtualSize(core_->pid());
  ASSERT_GT(vm, 0u);
#if !defined(__SANITIZE_ADDRESS__)
  // Room for normal work, but not for 40 bodies of 60 MB reserved up front. The address sanitizer
  // reserves far more than any such limit for itself; there the growth checked below tells.
  ASSERT_TRUE(core_->SetLimit(RLIMIT_AS, vm + (1ull << 30)));
#endif
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    auto conn = RawConnection::Open(httpPort_);
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE(
        (*conn)->send("POST /api/dispatch/element-expressions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                      "60000000\r\n\r\n"
                      "12345"));
    conns.push_back(std::move(*conn));
  }
  expectHealthy();
  // Bodies reserved from their declared length would show as gigabytes here, whatever the allocator.
  EXPECT_LT(VirtualSize(core_->pid()), vm + (512ull << 20));
  // Each body ends early; its answer shows that the request was read as far as it went.
  for (auto& conn : conns) {
    conn->shutdownWrite();
    auto reply = conn->readReply(5s);
    ASSERT_TRUE(reply) << reply.error().message() << "\n" << core_->Stderr();
    EXPECT_EQ(reply->status, 400) << reply->body;
  }
  expectHealthy();
#endif
}

TEST_F(HostilePeer, MalformedFramingIsAnsweredThenClosed) {
  const std::string api = "POST /api/session/humanize-token HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string badRequest = "400 Bad Request\n", badBody = "{\"error\":\"invalid request body\"}\n";
  struct Case {
    std::string name, request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"garbage request line", "HELLO THERE\r\n\r\n", 400, badRequest},
      {"no version", "GET /\r\nHost: 127.0.0.1\r\n\r\n", 400, badRequest},
      {"header without a colon", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nNoColonHere\r\n\r\n", 400, badRequest},
      {"bare line feeds", "GET / HTTP/1.1\nHost: 127.0.0.1\n\n", 400, badRequest},
      {"length and chunking",
       api + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400, badRequest},
      {"negative length", api + "Content-Length: -1\r\n\r\n{}", 400, badRequest},
      {"non-numeric length", api + "Content-Length: two\r\n\r\n{}", 400, badRequest},
      {"bad chunk size on a contract route", api + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
       400, badBody},
      {"chunk cut short on a contract route", api + "Transfer-Encoding: chunked\r\n\r\n9\r\n{}\r\n0\r\n\r\n",
       400, badBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = RawConnection::Open(httpPort_);
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE((*conn)->send(c.request));
    if (c.name.starts_with("chunk cut short")) (*conn)->shutdownWrite();
    auto reply = (*conn)->readReply(5s);
    ASSERT_TRUE(reply) << reply.error().message() << "\n" << core_->Stderr();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_TRUE((*conn)->waitClosed(5s)) << "the connection stays open";
  }
  expectHealthy();
}

// A body framed one way by this server and maybe another by whatever stands in front of it: any transfer
// coding but "chunked" alone, a list of codings, two Transfer-Encoding fields, one beside a Content-Length,
// or one in HTTP/1.0. Each is answered 400 and its connection closed, and the request that follows it in the
// same bytes (which would be a 404) is never served. "chunked" in any case, with blanks around it, is read
// as ever, and the request behind it is served.
TEST_F(HostilePeer, AmbiguousFramingIsRefusedAndWhatFollowsNeverServed) {
  const std::string api = "POST /api/session/humanize-token HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string chunks = "2\r\n{}\r\n0\r\n\r\n";
  const std::string length = "Content-Length: " + std::to_string(chunks.size()) + "\r\n";
  const std::string behind = "GET /behind HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    std::string name, fields;
    bool refused;
    std::string head = "";  // another request line and Host than the api route's
  };
  const Case cases[] = {
      {"an unknown coding with a length", "Transfer-Encoding: xchunked\r\n" + length, true},
      {"identity with a length", "Transfer-Encoding: identity\r\n" + length, true},
      {"chunked, then identity", "Transfer-Encoding: chunked, identity\r\n", true},
      {"gzip, then chunked", "Transfer-Encoding: gzip, chunked\r\n", true},
      {"chunked with a parameter", "Transfer-Encoding: chunked;x=1\r\n", true},
      {"an empty coding", "Transfer-Encoding: \r\n" + length, true},
      {"chunked with a length after it", "Transfer-Encoding: chunked\r\n" + length, true},
      {"a length with chunked after it", length + "Transfer-Encoding: chunked\r\n", true},
      {"identity, then chunked, in two fields",
       "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n", true},
      {"chunked twice, in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", true},
      {"chunked in HTTP/1.0", "Transfer-Encoding: chunked\r\n", true,
       "POST /api/session/humanize-token HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n"},
      {"chunked", "Transfer-Encoding: chunked\r\n", false},
      {"chunked in capitals", "Transfer-Encoding: CHUNKED\r\n", false},
      {"chunked with blanks around it", "Transfer-Encoding:   Chunked  \r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = RawConnection::Open(httpPort_);
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE((*conn)->send((c.head.empty() ? api : c.head) + c.fields + "\r\n" + chunks + behind));
    auto reply = (*conn)->readReply(5s);
    ASSERT_TRUE(reply) << reply.error().message() << "\n" << core_->Stderr();
    if (!c.refused) {
      EXPECT_EQ(reply->status, 200) << reply->body;
      auto next = (*conn)->readReply(5s);
      ASSERT_TRUE(next) << "the request behind it was not served: " << next.error().message();
      EXPECT_EQ(next->status, 404);
      continue;
    }
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, "400 Bad Request\n");
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_TRUE((*conn)->waitClosed(5s)) << "the connection stays open";
    EXPECT_FALSE((*conn)->readReply(100ms)) << "the request behind it was served";
  }
  expectHealthy();
}

// A body that its peer abandons halfway (a reset) or frames badly, on an "/api/" route or in a session's
// messages, which answer nothing then: only that connection ends, and the core serves on.
TEST_F(HostilePeer, ABodyAbandonedOrBrokenEndsOnlyItsConnection) {
  auto stream = SseStream::Open(httpPort_, {{"Authorization", "Bearer " + std::string(kSecret)}});
  ASSERT_TRUE(stream) << stream.error().message();
  const std::string messages = "POST " + (*stream)->messagesPath() +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                               std::string(kSecret) + "\r\n";
  const std::string api = "POST /api/session/humanize-token HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    std::string name, request;
    bool reset;  // else the answer is read
  };
  const Case cases[] = {
      {"an api body cut by a reset", api + "Content-Length: 100\r\n\r\n{\"a\":", true},
      {"a message cut by a reset", messages + "Content-Length: 100\r\n\r\n{\"jsonrpc\":", true},
      {"chunks of a message cut by a reset",
       messages + "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":", true},
      {"a message with a broken chunk", messages + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = RawConnection::Open(httpPort_);
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE((*conn)->send(c.request));
    if (c.reset) {
      (*conn)->reset();
    } else {
      auto reply = (*conn)->readReply(5s);
      ASSERT_TRUE(reply) << reply.error().message() << "\n" << core_->Stderr();
      EXPECT_EQ(reply->status, 400);
      EXPECT_EQ(reply->body, "400 Bad Request\n");
      EXPECT_TRUE((*conn)->waitClosed(5s)) << "the connection stays open";
    }
    expectHealthy();
  }
}

TEST_F(HostilePeer, ForeignHostNamesAreForbiddenEverywhere) {
  const std::string forbidden = "forbidden host\n";
  struct Case {
    std::string host;  // the Host line's value; empty sends none
    bool allowed;
  };
  const Case cases[] = {
      {"evil.example", false}, {"evil.example:" + std::to_string(httpPort_), false},
      {"127.0.0.2", false},    {"localhost.evil.example", false},
      {"0.0.0.0", false},      {"[::2]:80", false},
      {"localhost:x", false},  {"localhost", true},
      {"LocalHost:1", true},   {"127.0.0.1:" + std::to_string(httpPort_), true},
      {"[::1]", true},         {"[::1]:9", true},
  };
  struct Target {
    std::string name;
    bool wsPort;
    std::function<std::string(const std::string& hostLine)> request;
    int allowedStatus;
  };
  const Target targets[] = {
      {"health", false, [](const std::string& h) { return "GET / HTTP/1.1\r\n" + h + "\r\n"; }, 200},
      {"stream without a token", false,
       [](const std::string& h) { return "GET /sse HTTP/1.1\r\n" + h + "\r\n"; }, 401},
      {"options", false, [](const std::string& h) { return "OPTIONS /messages HTTP/1.1\r\n" + h + "\r\n"; },
       200},
      {"api route", false,
       [](const std::string& h) {
         return "POST /api/session/humanize-token HTTP/1.1\r\n" + h + "Content-Length: 2\r\n\r\n{}";
       },
       200},
      {"upgrade", true,
       [](const std::string& h) {
         return "GET /any HTTP/1.1\r\n" + h +
                "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                "Sec-WebSocket-Version: 13\r\n\r\n";
       },
       101},
  };
  for (const auto& t : targets) {
    for (const auto& c : cases) {
      SCOPED_TRACE(t.name + " with Host " + c.host);
      auto conn = RawConnection::Open(t.wsPort ? wsPort_ : httpPort_);
      ASSERT_TRUE(conn) << conn.error().message();
      ASSERT_TRUE((*conn)->send(t.request("Host: " + c.host + "\r\n")));
      auto reply = (*conn)->readReply(5s);
      ASSERT_TRUE(reply) << reply.error().message();
      if (c.allowed) {
        EXPECT_EQ(reply->status, t.allowedStatus) << reply->body;
      } else {
        EXPECT_EQ(reply->status, 403);
        EXPECT_EQ(reply->body, forbidden);
        EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
      }
    }
  }
  // No Host at all comes from no browser (HTTP/1.0 tools): served.
  auto conn = RawConnection::Open(httpPort_);
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->send("GET / HTTP/1.0\r\n\r\n"));
  auto reply = (*conn)->readReply(5s);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
}

// A core whose descriptors the test takes away.
class HostilePeerStarved : public HostilePeer {
 protected:
  // The undefined-behaviour sanitizer checks an object's dynamic type by probing its vtable through a
  // pipe; with no descriptor left the pipe fails and it reports a live object as having an invalid
  // vptr, which no suppression can match. This core reports and goes on; the test then fails on any
  // other report. Builds without the sanitizer ignore the variable.
  void adjustEnvironment(std::map<std::string, std::optional<std::string>>& env) override {
    const char* given = std::getenv("UBSAN_OPTIONS");
    env["UBSAN_OPTIONS"] = std::string(given ? given : "") + ":halt_on_error=0";
  }

  void TearDown() override {
    HostilePeer::TearDown();
    if (!core_) return;
    std::istringstream lines(core_->Stderr());
    std::string line, next;
    while (std::getline(lines, line)) {
      if (line.find("runtime error:") == std::string::npos) continue;
      std::getline(lines, next);
      EXPECT_NE(next.find("note: object has invalid vptr"), std::string::npos)
          << "undefined behaviour: " << line << "\n"
          << next;
    }
  }
};

TEST_F(HostilePeerStarved, AcceptBacksOffWhenDescriptorsRunOut) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs a descriptor limit and /proc";
#else
  // A connection opened before the shortage, kept alive across it.
  auto kept = RawConnection::Open(httpPort_);
  ASSERT_TRUE(kept);
  const std::string health = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE((*kept)->send(health));
  auto first = (*kept)->readReply(5s);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->status, 200);

  const int open = core_->OpenFiles();
  ASSERT_GT(open, 0);
  ASSERT_TRUE(core_->SetLimit(RLIMIT_NOFILE, static_cast<std::uint64_t>(open) + 2));
  // More peers than descriptors: the rest wait in the listen queue, where accept keeps failing.
  std::vector<std::unique_ptr<RawConnection>> flood;
  for (int i = 0; i < 8; ++i) {
    auto c = RawConnection::Open(httpPort_);
    ASSERT_TRUE(c) << c.error().message();
    flood.push_back(std::move(*c));
  }
  // One reading decides: the sanitizer opens a descriptor now and then for a report of its own (it reports
  // when its pipe fails, which it does here), so the count comes and goes by one while accept waits out
  // its back-off.
  int files = 0;
  test::WaitUntil([&] { return (files = core_->OpenFiles()) >= open + 2; });
  ASSERT_GE(files, open + 2) << core_->Stderr();

  auto before = core_->CpuTime();
  ASSERT_TRUE(before);
  const auto start = std::chrono::steady_clock::now();
  // The connection already open is still served while accept fails.
  ASSERT_TRUE((*kept)->send(health));
  auto during = (*kept)->readReply(5s);
  ASSERT_TRUE(during) << during.error().message();
  EXPECT_EQ(during->status, 200);
  // A window to measure CPU over; a spinning accept loop burns all of it.
  std::this_thread::sleep_until(start + 1s);
  auto after = core_->CpuTime();
  ASSERT_TRUE(after);
  EXPECT_LT((*after - *before).count(), 250) << "CPU time in one second of refused accepts";

  // Descriptors back: the waiting peers are taken again.
  ASSERT_TRUE(core_->SetLimit(RLIMIT_NOFILE, 1024));
  flood.clear();
  expectHealthy();
#endif
}

// A neighbour on the desktop that opens many connections to the link's port and says nothing keeps no
// extension off it, whatever descriptors the core has: the core holds only so many connections that have
// not said their hello, and a new one closes the oldest of them.
TEST_F(HostilePeer, SilentConnectionsDoNotKeepTheExtensionOffTheLink) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs a descriptor limit and /proc";
#else
  constexpr int kLimit = 256, kSilent = 300;
  ASSERT_TRUE(core_->SetLimit(RLIMIT_NOFILE, kLimit));
  // Plain sockets on one context: the neighbour's own descriptors stay few.
  boost::asio::io_context ioc;
  const boost::asio::ip::tcp::endpoint port(boost::asio::ip::make_address("127.0.0.1"),
                                            static_cast<unsigned short>(wsPort_));
  std::vector<boost::asio::ip::tcp::socket> silent;
  for (int i = 0; i < kSilent; ++i) {
    boost::system::error_code ec;
    silent.emplace_back(ioc).connect(port, ec);
    ASSERT_FALSE(ec) << i << ": " << ec.message();
  }
  FakeExtension ext{std::string(kSecret)};
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ext.connectWithHello(static_cast<std::uint16_t>(wsPort_)));
  ASSERT_TRUE(core_->WaitForStderrLine("extension authenticated")) << core_->Stderr();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // The oldest went to make room for the newer ones: it reads the end of its stream.
  char byte = 0;
  boost::system::error_code end;
  silent.front().async_read_some(boost::asio::buffer(&byte, 1),
                                 [&](const boost::system::error_code& ec, std::size_t) { end = ec; });
  ioc.run_for(5s);
  EXPECT_TRUE(end == boost::asio::error::eof || end == boost::asio::error::connection_reset) << end.message();
  EXPECT_LT(core_->OpenFiles(), kLimit);
  expectHealthy();
#endif
}

#if !defined(_WIN32)
// The soft and hard limits on open descriptors of a running process, from /proc/<pid>/limits.
std::optional<std::pair<std::uint64_t, std::uint64_t>> DescriptorLimits(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::uint64_t soft = 0, hard = 0;
    if (fields >> soft >> hard) return std::pair{soft, hard};
  }
  return std::nullopt;
}
#endif

// A core started under a low soft limit on descriptors runs with its hard one.
TEST(HostilePeerLimits, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs a descriptor limit and /proc";
#else
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max <= 256) GTEST_SKIP() << "the hard limit is 256 already";
  // The core inherits the lowered soft limit; this process has its own back at once.
  rlimit low = own;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  TempDir home;
  auto core = StartCore(home, {.secret = std::string(kSecret)});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_TRUE(core) << core.error().message();
  auto limits = DescriptorLimits(core->proc->pid());
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->first, limits->second);
  EXPECT_EQ(limits->second, own.rlim_max);
  core->proc->Interrupt();
  EXPECT_EQ(core->proc->Wait(), 0) << core->proc->Stderr();
#endif
}

TEST_F(HostilePeer, HelloMustFitInOneSmallMessage) {
  struct Case {
    std::string name;
    std::size_t size;
    bool admitted;
  };
  const Case cases[] = {{"hello of 64 KiB", 65536, true}, {"hello of 64 KiB and one byte", 65537, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeExtension ext{std::string(kSecret)};
    ASSERT_TRUE(ext.connect(static_cast<std::uint16_t>(wsPort_)));
    std::string hello = FakeExtension::HelloText(kSecret, {});
    ASSERT_LT(hello.size(), c.size);
    hello.resize(c.size, ' ');  // white space after the value: the same hello, only longer
    ASSERT_TRUE(ext.sendText(hello));
    if (c.admitted) {
      ASSERT_TRUE(core_->WaitForStderrLine("extension authenticated")) << core_->Stderr();
      ext.close();
      ASSERT_TRUE(core_->WaitForStderrLine("extension disconnected"));
    } else {
      auto closed = ext.waitClosed(5s);
      ASSERT_TRUE(closed) << "still open";
      EXPECT_EQ(closed->code, 1001) << closed->error;
      EXPECT_EQ(closed->reason, "server shutting down");
      EXPECT_TRUE(core_->WaitForStderrLine("extension auth: failed to read first message: "))
          << core_->Stderr();
    }
  }
}

// An MCP client on the HTTP port: one stream and its posts.
class McpOverSse {
 public:
  explicit McpOverSse(int port) : port_(port), poster_(port) {
    auto s = SseStream::Open(port_, auth());
    if (s) stream_ = std::move(*s);
  }
  bool open() const { return stream_ != nullptr; }
  const std::string& sessionID() const { return stream_->sessionID(); }
  static HeaderList auth() { return {{"Authorization", "Bearer " + std::string(kSecret)}}; }
  bool post(int id, std::string_view tool) {
    std::string msg = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                      R"(,"method":"tools/call","params":{"name":")" + std::string(tool) +
                      R"(","arguments":{}}})";
    auto r = poster_.post(stream_->messagesPath(), auth(), msg);
    return r && r->status == 202;
  }
  // The answer with that id (answers may come in any order), or none in time.
  std::optional<base::Json> answer(int id, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto it = seen_.find(id); it != seen_.end()) return it->second;
      auto ev = stream_->nextEvent(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!ev) return std::nullopt;
      auto parsed = base::ParseJSON(ev->data);
      if (parsed && (*parsed)["id"].is_number())
        seen_[static_cast<int>((*parsed)["id"].get<double>())] = *parsed;
    }
  }

 private:
  int port_;
  HttpPoster poster_;
  std::unique_ptr<SseStream> stream_;
  std::map<int, base::Json> seen_;
};

// Peers that stop reading: one pipelines requests and reads none of the answers, one holds a stream whose
// screenshots it never reads. A write that moves no byte for a minute ends its connection, and the stream's
// session leaves the table; both wait out the core's own minute.
TEST_F(HostilePeer, AWriteThatMovesNoByteForAMinuteEndsItsConnection) {
  const auto start = std::chrono::steady_clock::now();
  // Far more answer than the sockets' buffers on both ends hold.
  auto piped = RawConnection::Open(httpPort_);
  ASSERT_TRUE(piped) << piped.error().message();
  std::string requests;
  for (int i = 0; i < 1000; ++i) requests += "GET /api/mcp/tool-registry HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE((*piped)->send(requests));

  FakeExtension ext{std::string(kSecret)};
  std::string image;
  for (std::size_t i = 0; image.size() < (4u << 20); ++i) image += "iVBO+/w="[i % 8];
  ext.onAction("screenshot",
               FakeReply::Result(R"({"success":true,"dataUrl":"data:image/png;base64,)" + image + R"("})"));
  ASSERT_TRUE(ext.connectWithHello(static_cast<std::uint16_t>(wsPort_)));
  ASSERT_TRUE(core_->WaitForStderrLine("extension authenticated")) << core_->Stderr();
  McpOverSse mcp(httpPort_);
  ASSERT_TRUE(mcp.open());
  for (int id = 1; id <= 4; ++id) ASSERT_TRUE(mcp.post(id, "corvane_screenshot"));
  // A thread-sanitizer build on a busy machine takes more than ten seconds for these four round trips.
  ASSERT_TRUE(ext.waitForRequests(4, 60s));
  for (int n = 0; n < 4; ++n) {
    ASSERT_TRUE(core_->WaitForStderrLine("tool call corvane_screenshot response received"))
        << core_->Stderr();
  }
  const std::string closed = "MCP session closed: " + mcp.sessionID();
  ASSERT_TRUE(core_->WaitForStderr(closed, 100s)) << "the stream was never cut\n" << core_->Stderr();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 55s);
  EXPECT_LT(took, 100s);
  auto health = HttpCall(httpPort_, "GET", "/", {}, {}, 5s);
  ASSERT_TRUE(health) << health.error().message();
  auto payload = base::ParseJSON(health->body);
  ASSERT_TRUE(payload) << health->body;
  EXPECT_EQ((*payload)["activeSessions"], 0);
  // The pipelining peer's connection stalled first and was cut first; what it reads now runs to the end.
  EXPECT_TRUE((*piped)->waitClosed(10s)) << "the pipelining peer's connection stays open";
  expectHealthy();
}

// A reader that takes an 8 MiB answer at 8 KiB/s is never cut: with the sockets' buffers holding
// megabytes, none of the core's sends completes within the write time-out, but the bytes the peer takes
// count. Once it reads at full speed it gets every byte.
TEST_F(HostilePeer, AReaderThatTakesBytesSlowlyIsNeverCut) {
#ifdef _WIN32
  // Sends there are bounded pieces; under wine they ride on Linux's buffers, where a piece completes only
  // once half of what is queued has gone.
  GTEST_SKIP() << "counted by completed sends on Windows";
#endif
  const std::string body = R"({"dataUrl":"data:image/png;base64,)" + std::string(8u << 20, 'A') + R"("})";
  auto conn = RawConnection::Open(httpPort_);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(
      (*conn)->send("POST /api/slot/build-screenshot HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body,
                    30s));
  // Longer than the write time-out, with room for a slow start of the answer.
  EXPECT_GT((*conn)->readAtRate(8192, 75s), 0u);
  ASSERT_TRUE((*conn)->waitClosed(60s));
  const std::string& got = (*conn)->received();
  EXPECT_TRUE(got.ends_with(R"({"text":"Tab: unknown\nURL: unknown","type":"text"}])"
                            "\n"))
      << "cut after " << got.size()
      << " bytes, the last: " << got.substr(got.size() - std::min<std::size_t>(got.size(), 80)) << "\n"
      << core_->Stderr();
  EXPECT_FALSE(core_->Stderr().contains("made no progress")) << core_->Stderr();
  expectHealthy();
}

TEST_F(HostilePeer, BadHeartbeatTakesTheLinkOffAtOnce) {
  // A peer that never answers the close handshake: the link stays open for seconds after its end.
  auto raw = RawConnection::Open(wsPort_);
  ASSERT_TRUE(raw);
  ASSERT_TRUE((*raw)->send(UpgradeRequest("")));
  auto upgraded = (*raw)->readReply(5s);
  ASSERT_TRUE(upgraded) << upgraded.error().message();
  ASSERT_EQ(upgraded->status, 101);
  ASSERT_TRUE((*raw)->sendTextFrame(FakeExtension::HelloText(kSecret, {})));
  ASSERT_TRUE(core_->WaitForStderrLine("extension authenticated")) << core_->Stderr();
  ASSERT_TRUE((*raw)->sendTextFrame(FakeExtension::HeartbeatText(kSecret, false)));
  ASSERT_TRUE(core_->WaitForStderrLine("extension heartbeat signature verification failed"));

  // A call made now waits for the next link instead of going to the dying one.
  McpOverSse mcp(httpPort_);
  ASSERT_TRUE(mcp.open());
  ASSERT_TRUE(mcp.post(1, "corvane_list_tabs"));
  FakeExtension next{std::string(kSecret)};
  next.onAction("listTabs", FakeReply::Result(R"({"success":true,"tabs":[]})"));
  ASSERT_TRUE(next.connectWithHello(static_cast<std::uint16_t>(wsPort_)));
  auto answer = mcp.answer(1, 10s);
  ASSERT_TRUE(answer) << core_->Stderr();
  EXPECT_TRUE(answer->contains("result")) << *base::Write(*answer);
  EXPECT_EQ(next.requests().size(), 1u);
}

TEST_F(HostilePeer, CallsInFlightFailAtOnceWhenTheirLinkCloses) {
  FakeExtension ext{std::string(kSecret)};
  ext.onAction("listTabs", FakeReply::NoAnswer());
  ASSERT_TRUE(ext.connectWithHello(static_cast<std::uint16_t>(wsPort_)));
  ASSERT_TRUE(core_->WaitForStderrLine("extension authenticated"));
  McpOverSse mcp(httpPort_);
  ASSERT_TRUE(mcp.open());
  ASSERT_TRUE(mcp.post(1, "corvane_list_tabs"));
  ASSERT_TRUE(mcp.post(2, "corvane_list_tabs"));
  ASSERT_TRUE(ext.waitForRequests(2));
  ext.close();
  for (int id : {1, 2}) {
    SCOPED_TRACE(id);
    auto answer = mcp.answer(id, 5s);  // far below the 30 s that the reply wait allows
    ASSERT_TRUE(answer) << core_->Stderr();
    EXPECT_EQ((*answer)["error"]["code"], -32000);
    EXPECT_EQ((*answer)["error"]["message"], "extension disconnected before replying");
  }
  for (int n = 0; n < 2; ++n) {
    auto line = core_->WaitForStderrLine(" audit: {");
    ASSERT_TRUE(line) << core_->Stderr();
    EXPECT_NE(line->find("extension disconnected before replying"), std::string::npos) << *line;
  }
}

TEST(HostilePeerStdio, CallInFlightFailsAtOnceWhenItsLinkCloses) {
  TempDir home;
  auto started = StartCore(home, {.args = {"serve"}, .secret = std::string(kSecret), .readyLine = ""});
  ASSERT_TRUE(started) << started.error().message();
  const int wsPort = started->wsPort;
  auto& core = started->proc;
  FakeExtension ext{std::string(kSecret)};
  ext.onAction("listTabs", FakeReply::NoAnswer());
  ASSERT_TRUE(ext.connectWithHello(static_cast<std::uint16_t>(wsPort)));
  ASSERT_TRUE(core->WaitForStderrLine("extension authenticated")) << core->Stderr();
  ASSERT_TRUE(core->Write(
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"corvane_list_tabs","arguments":{}}})"
      "\n"));
  ASSERT_TRUE(ext.waitForRequests(1));
  ext.close();
  auto line = core->NextStdoutLine(5s);
  ASSERT_TRUE(line) << core->Stderr();
  auto answer = base::ParseJSON(*line);
  ASSERT_TRUE(answer) << *line;
  EXPECT_EQ((*answer)["id"], 7);
  EXPECT_EQ((*answer)["error"]["code"], -32000);
  EXPECT_EQ((*answer)["error"]["message"], "extension disconnected before replying");
  auto audit = core->WaitForStderrLine(" audit: {");
  ASSERT_TRUE(audit) << core->Stderr();
  EXPECT_NE(audit->find("extension disconnected before replying"), std::string::npos) << *audit;
  core->CloseStdin();
  EXPECT_EQ(core->Wait(), 0) << core->Stderr();
}

}  // namespace
}  // namespace corvane::e2e
