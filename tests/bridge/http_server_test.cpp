#include "bridge/http_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/stop.hpp"
#include "bridge/server.hpp"
#include "bridge/server_impl.hpp"
// The unit targets do not link the e2e support library, so the shared client is compiled in here.
#include "e2e/support/mcp_client.cpp"

#include "support/free_port.hpp"
#include "support/portable.hpp"
#include "support/wait.hpp"

namespace corvane::bridge {
namespace {

// A body of `size` bytes running through the alphabet, so that a byte out of place shows.
std::string Lettered(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
  return body;
}

using namespace std::chrono_literals;
using e2e::RawConnection;

constexpr std::string_view kSecret = "http-server-test-secret";

using corvane::test::FreePort;

// An answer written directly has the bytes Beast's serializer gives it, for every status, field set,
// version and keep-alive; the fields Beast rewrites are left to Beast.
TEST(SerializedResponse, SameBytesAsBeast) {
  const std::vector<std::vector<Header>> fieldSets = {
      {},
      {{"Content-Type", "application/json"}, {"X-Twice", "1"}, {"X-Twice", "2"}, {"X-Empty", ""}},
      {{"content-length", "5"}},
      {{"Connection", "upgrade"}},
      {{"Transfer-Encoding", "chunked"}},
  };
  for (int status : {101, 200, 202, 204, 299, 304, 404, 500, 599, 600}) {
    const bool bodyAllowed = status >= 200 && status != 204 && status != 304;
    for (const auto& fields : fieldSets) {
      for (std::string body : {"", "hello"}) {
        if (!body.empty() && !bodyAllowed) continue;
        for (unsigned version : {10u, 11u}) {
          for (bool keep : {false, true}) {
            for (bool headOnly : {false, true}) {
              SCOPED_TRACE(testing::Message()
                           << status << " fields " << fields.size() << " body " << body.size() << " version "
                           << version << " keep " << keep << " head " << headOnly);
              Response r{status, fields, body};
              const std::string want = BeastSerialized(r, version, keep, headOnly);
              ASSERT_EQ(SerializedResponse(r, version, keep, headOnly), want);
            }
          }
        }
      }
    }
  }
  // The 202 of every posted message.
  EXPECT_EQ(SerializedResponse(Response{202, {}, ""}, 11, true, false),
            "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n");
}

TEST(LoopbackHost, AdmitsOnlyThisMachinesNames) {
  struct Case {
    std::string_view host;
    bool want;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LOCALHOST:8080", true},
      {"127.0.0.1", true},
      {"127.0.0.1:1", true},
      {"[::1]", true},
      {"[::1]:443", true},
      {"localhost:", true},
      {"localhost.", false},
      {"localhost:80x", false},
      {"127.0.0.2", false},
      {"127.1", false},
      {"[::2]", false},
      {"[::1", false},
      {"[::1]x", false},
      {"evil.example", false},
      {"localhost@evil", false},
      {"", false},
      {"::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLoopbackHost(c.host), c.want);
  }
}

// Paths already clean come back as they are; every other one is rewritten.
TEST(CleanPath, ResolvesDotsAndFoldsSlashes) {
  struct Case {
    std::string_view path, want;
  };
  const Case cases[] = {
      {"/", "/"},          {"/messages", "/messages"},
      {"/a/b/", "/a/b/"},  {"/.../a./.b/..c", "/.../a./.b/..c"},
      {"", "/"},           {"a/b", "/a/b"},
      {"//", "/"},         {"/a//b", "/a/b"},
      {"/a/b//", "/a/b/"}, {"/.", "/"},
      {"/..", "/"},        {"/./", "/"},
      {"/a/.", "/a"},      {"/a/..", "/"},
      {"/a/./", "/a/"},    {"/a/../b/", "/b/"},
      {"/../a", "/a"},     {"/a/b/../../..", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CleanPath(c.path), c.want);
  }
}

// A joined chunk is byte for byte the chunk the chunked framing writes of the same pieces, at sizes where
// the hex size gains a digit or has letters.
TEST(FramedChunk, IsTheChunkOfThePieces) {
  struct Case {
    std::string_view name, head;
    std::size_t bodySize;
    std::string_view tail, sizeLine;
  };
  const Case cases[] = {
      {"one byte", "", 1, "", "1\r\n"},
      {"fifteen", "event: message", 0, "\n", "f\r\n"},
      {"sixteen", "", 16, "", "10\r\n"},
      {"letters", "", 0xab, "", "ab\r\n"},
      {"two hundred fifty-six", "x", 253, "\n\n", "100\r\n"},
      {"at the limit", "", kFramedChunkLimit, "", "3c0\r\n"},
      {"four digits", "event: message\ndata: ", 4096, "\n\n", "1017\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body(c.bodySize, 'b');
    const std::string_view pieces[] = {c.head, body, c.tail};
    const std::array<asio::const_buffer, 3> buffers{asio::buffer(c.head.data(), c.head.size()),
                                                    asio::buffer(body),
                                                    asio::buffer(c.tail.data(), c.tail.size())};
    const std::string framed = FramedChunk(pieces);
    EXPECT_EQ(framed, beast::buffers_to_string(http::make_chunk(buffers)));
    EXPECT_TRUE(framed.starts_with(c.sizeLine));
    EXPECT_TRUE(framed.ends_with(std::string(c.tail) + "\r\n"));
  }
}

// An answer goes out as the bytes Beast's serializer writes for it, whichever way it is sent: handed to the
// socket at once, partly at once and the rest waited for, not at all at once (answers to pipelined requests
// pile up before a peer that reads late through a small window), or through the serializer's own write (a
// large body).
TEST(HttpAnswer, BytesAreTheSerializersWhateverTheSocketTakes) {
  struct Case {
    std::string name;
    std::string method;
    std::size_t bodySize;
    int requests;  // pipelined, the last one asking to close
    bool lateReader;
  };
  const Case cases[] = {
      {"a small answer", "GET", 27, 1, false},
      {"no body", "GET", 0, 1, false},
      {"the head of a HEAD", "HEAD", 300, 1, false},
      {"sixty KiB answers piling up before a late reader", "GET", 60 << 10, 120, true},
      {"above the one-buffer limit, read late", "GET", 200 << 10, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    base::Logger logger(
        +[](void*, std::string_view) {}, nullptr);
    const std::string body = Lettered(c.bodySize);
    HttpServer server(ioc, logger, {}, [&](HttpExchange& ex) -> asio::awaitable<void> {
      Response r;
      r.set("Content-Type", "text/plain");
      r.set("X-Case", "1");
      r.body = body;
      co_await ex.send(r);
    });
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    server.serve([](const base::Error&) {});
    std::thread io([&] { ioc.run(); });

    auto serialized = [&](bool keepAlive) {
      http::response<http::string_body> want{http::status::ok, 11};
      want.insert("Content-Type", "text/plain");
      want.insert("X-Case", "1");
      want.body() = body;
      want.prepare_payload();
      want.keep_alive(keepAlive);
      std::ostringstream out;
      out << want;
      std::string bytes = out.str();
      if (c.method == "HEAD") bytes.resize(bytes.size() - body.size());
      return bytes;
    };
    std::string requests, expected;
    for (int i = 1; i <= c.requests; ++i) {
      bool last = i == c.requests;
      requests +=
          c.method + " /x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (last ? "Connection: close\r\n" : "") + "\r\n";
      expected += serialized(!last);
    }

    asio::io_context cio;
    tcp::socket client(cio);
    client.open(tcp::v4());
    client.set_option(asio::socket_base::receive_buffer_size(4096));
    client.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    asio::write(client, asio::buffer(requests));
    // The load pattern: a reader that starts late, so that the answers pile up in the sockets first. What
    // is read does not depend on how long it waits.
    if (c.lateReader) std::this_thread::sleep_for(200ms);
    std::string got;
    beast::error_code ec;
    char chunk[1024];
    while (!ec) got.append(chunk, client.read_some(asio::buffer(chunk), ec));
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << got.substr(0, 200);

    server.close();
    ioc.stop();
    io.join();
  }
}

// A body is read the same whether it came in with its head, after it, or cut anywhere between: framed by
// length or by chunks, capped, empty, followed by the next request in the same bytes, or sent only once the
// server asked for it. Broken framing is answered 400 and closed either way.
TEST(HttpBody, ReadAlikeWhereverItsBytesFall) {
  struct Case {
    std::string name;
    std::vector<std::string> sends;   // written in turn; a 100 Continue is read before each later one
    std::vector<std::string> bodies;  // one answer per request, each "[" + the body read + "]"
    bool malformed = false;
  };
  const std::string post = "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string capped = "POST /cap HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string close = "Connection: close\r\n";
  const std::string chunked = close + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string chunks = "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-T: 1\r\n\r\n";
  const Case cases[] = {
      {"a length with its head", {post + close + "Content-Length: 5\r\n\r\nhello"}, {"[hello]"}},
      {"chunks with their head", {post + chunked + chunks}, {"[hello world]"}},
      {"an empty body", {post + close + "Content-Length: 0\r\n\r\n"}, {"[]"}},
      {"no body at all", {post + close + "\r\n"}, {"[]"}},
      {"a body past the cap", {capped + close + "Content-Length: 12\r\n\r\n123456789012"}, {"[12345678]"}},
      {"two requests in one write",
       {post + "Content-Length: 3\r\n\r\none" + post + close + "Content-Length: 3\r\n\r\ntwo"},
       {"[one]", "[two]"}},
      {"a chunked request and the next in one write",
       {post + "Transfer-Encoding: chunked\r\n\r\n" + chunks + post + close + "Content-Length: 1\r\n\r\n!"},
       {"[hello world]", "[!]"}},
      {"the body only once the server asked",
       {post + close + "Expect: 100-continue\r\nContent-Length: 4\r\n\r\n", "late"},
       {"[late]"}},
      {"broken chunk framing with its head", {post + chunked + "zz\r\nhello\r\n0\r\n\r\n"}, {}, true},
  };
  asio::io_context ioc;
  base::Logger logger(
      +[](void*, std::string_view) {}, nullptr);
  std::atomic<int> heads{0};
  HttpServer server(ioc, logger, {}, [&](HttpExchange& ex) -> asio::awaitable<void> {
    ++heads;
    if (!co_await ex.readBody(ex.req.path == "/cap" ? 8 : 1 << 20)) co_return;
    Response r;
    r.body = "[" + ex.req.body + "]";
    co_await ex.send(r);
  });
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  server.serve([](const base::Error&) {});
  std::thread io([&] { ioc.run(); });

  // Every case whole, then with its bytes cut at each offset into two writes. A cut past the first head
  // waits until that head was taken, so that the body's rest comes only once its start was read.
  for (const auto& c : cases) {
    std::string all;
    for (const auto& s : c.sends) all += s;
    const std::size_t cuts = c.sends.size() == 1 ? all.size() : 0;
    const std::size_t firstHead = all.find("\r\n\r\n") + 4;
    for (std::size_t cut = 0; cut <= cuts; ++cut) {
      SCOPED_TRACE(c.name + (cut == 0 ? ", whole" : ", cut at " + std::to_string(cut)));
      std::vector<std::string> sends = c.sends;
      if (cut > 0 && cut < all.size()) sends = {all.substr(0, cut), all.substr(cut)};
      asio::io_context cio;
      tcp::socket client(cio);
      client.connect({asio::ip::make_address("127.0.0.1"), server.port()});
      client.set_option(tcp::no_delay(true));
      beast::flat_buffer in;
      beast::error_code ec;
      const int headsBefore = heads.load();
      for (std::size_t i = 0; i < sends.size(); ++i) {
        if (i > 0 && c.sends.size() > 1) {
          http::response<http::empty_body> interim;
          http::read(client, in, interim, ec);
          ASSERT_FALSE(ec) << ec.message();
          ASSERT_EQ(interim.result(), http::status::continue_);
        } else if (i > 0 && cut >= firstHead) {
          ASSERT_TRUE(corvane::test::WaitUntil([&] { return heads.load() > headsBefore; }))
              << "the head was not taken";
        }
        asio::write(client, asio::buffer(sends[i]));
      }
      std::vector<std::string> got;
      for (;;) {
        http::response<http::string_body> res;
        http::read(client, in, res, ec);
        if (ec) break;
        if (c.malformed) {
          EXPECT_EQ(res.result_int(), 400);
          EXPECT_EQ(res.body(), "400 Bad Request\n");
        } else {
          EXPECT_EQ(res.result_int(), 200);
          got.push_back(res.body());
        }
      }
      EXPECT_EQ(ec, http::error::end_of_stream) << ec.message();
      EXPECT_EQ(got, c.bodies);
    }
  }
  server.close();
  ioc.stop();
  io.join();
}

// Whoever else sends on a connection's handle hears of its close first, once, however it closes.
TEST(HttpConnection, BeforeCloseRunsOnceBeforeTheSocketCloses) {
  for (bool closedFirst : {true, false}) {
    SCOPED_TRACE(closedFirst ? "closed, then destroyed" : "destroyed open");
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.open(tcp::v4());
    auto conn = std::make_shared<HttpConnection>(std::move(s));
    auto* raw = conn.get();
    int runs = 0;
    bool openAtHook = false;
    conn->beforeClose = [&runs, &openAtHook, raw] {
      ++runs;
      openAtHook = raw->stream.socket().is_open();
    };
    if (closedFirst) {
      conn->closeSocket();
      EXPECT_FALSE(conn->stream.socket().is_open());
      conn->closeSocket();
    }
    // Otherwise the destructor runs it, with the socket not yet closed.
    conn.reset();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(openAtHook);
  }
}

// A write to the peer that moves no byte for the write time-out ends the connection: pipelined answers that
// pile up before a peer that reads nothing, one large answer, a stream's long chunk. A peer that reads
// slowly, but reads, gets every byte, however long the whole takes. The server's socket has a small send
// buffer, so that the reader's pace shows at once; or the system's own, which holds megabytes, before a
// reader with a small receive buffer: there the one send of the rest waits for room far longer than the
// time-out while the reader takes bytes all along.
TEST(HttpWriteTimeout, APeerThatReadsNothingIsCutAndOneThatReadsSlowlyIsNot) {
  // Wide enough that a loaded machine's scheduling stalls never reach it between two slow reads.
  constexpr auto kWrite = 500ms;
  struct Case {
    std::string name, path;
    std::size_t bodySize;
    int requests;  // pipelined
    bool reads;
    bool systemSendBuffer = false;
    std::chrono::milliseconds pause = 20ms;  // between the slow reader's reads of 4 KiB
  };
  const Case cases[] = {
      {"pipelined answers, nothing read", "/answer", 100 << 10, 5, false},
      {"one large answer, nothing read", "/answer", 512 << 10, 1, false},
      {"a stream's long chunk, nothing read", "/stream", 512 << 10, 1, false},
      {"pipelined answers, read slowly", "/answer", 100 << 10, 5, true},
      {"one large answer, read slowly", "/answer", 512 << 10, 1, true},
      {"a stream's long chunk, read slowly", "/stream", 512 << 10, 1, true},
      {"one large answer through the system's send buffer, read slowly", "/answer", 3 << 20, 1, true, true,
       5ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    base::Logger logger(
        +[](void*, std::string_view) {}, nullptr);
    const std::string body = Lettered(c.bodySize);
    const std::string_view eventHead = "event: message\ndata: ", eventTail = "\n\n";
    HttpServer server(ioc, logger, {.write = kWrite}, [&](HttpExchange& ex) -> asio::awaitable<void> {
      if (!c.systemSendBuffer)
        ex.connection()->stream.socket().set_option(asio::socket_base::send_buffer_size(8192));
      if (ex.req.path == "/stream") {
        Response head;
        head.set("Content-Type", "text/event-stream");
        if (co_await ex.beginStream(head)) co_await ex.writeChunk(eventHead, body, eventTail);
        co_return;
      }
      Response r;
      r.body = body;
      co_await ex.send(r);
    });
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    server.serve([](const base::Error&) {});
    std::thread io([&] { ioc.run(); });
    // Also when an assertion ends the case early: the server closes while its thread still runs.
    struct Stop {
      HttpServer& server;
      asio::io_context& ioc;
      std::thread& io;
      ~Stop() {
        server.close();
        ioc.stop();
        io.join();
      }
    } stop{server, ioc, io};

    std::string requests, expected;
    for (int i = 0; i < c.requests; ++i) {
      requests += "GET " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      expected += BeastSerialized(Response{200, {}, body}, 11, true, false);
    }
    asio::io_context cio;
    tcp::socket client(cio);
    client.open(tcp::v4());
    client.set_option(asio::socket_base::receive_buffer_size(c.systemSendBuffer ? 4096 : 16384));
    client.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    asio::write(client, asio::buffer(requests));
    client.non_blocking(true);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + 60s;
    if (c.reads) {
      std::string got;
      const std::string_view all[] = {eventHead, body, eventTail};
      const std::string chunk = FramedChunk(all);
      auto done = [&] { return c.path == "/stream" ? got.ends_with(chunk) : got.size() >= expected.size(); };
      beast::error_code ec;
      while (!done() && !ec && std::chrono::steady_clock::now() < deadline) {
        // The reader's pace: at most 4 KiB each pause, a twenty-fifth of the time-out or less.
        char part[4096];
        std::size_t n = client.read_some(asio::buffer(part), ec);
        if (ec == asio::error::would_block) ec = {};
        got.append(part, n);
        std::this_thread::sleep_for(c.pause);
      }
      EXPECT_FALSE(ec) << ec.message();
      ASSERT_TRUE(done()) << "got " << got.size() << " bytes";
      if (c.path != "/stream") {
        EXPECT_TRUE(got == expected);
      }
      EXPECT_GT(std::chrono::steady_clock::now() - start, 2 * kWrite) << "the answer was not read slowly";
    } else {
      // Nothing is read. Once the server has let the connection go, a byte sent to it is answered with a
      // reset, and the next send fails.
      beast::error_code ec;
      while (std::chrono::steady_clock::now() < deadline) {
        asio::write(client, asio::buffer("x", 1), ec);
        if (ec && ec != asio::error::would_block) break;
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(ec && ec != asio::error::would_block) << "the connection stays open";
      EXPECT_GE(std::chrono::steady_clock::now() - start, kWrite);
    }
  }
}

// Whatever escapes the accept loop, a std::exception or not, ends serving with an error for the server's
// owner and goes no further: the thread that runs the loop runs on. The owner's callback is the loop's one
// way out to code of others, and here it throws.
TEST(HttpServer, WhateverEscapesTheAcceptLoopEndsOnlyServing) {
  struct NotStd {};
  asio::io_context ioc;
  std::mutex mu;
  std::vector<std::string> lines, ended;
  base::Logger kept(
      +[](void* ctx, std::string_view line) {
        static_cast<std::vector<std::string>*>(ctx)->emplace_back(line);
      },
      &lines);
  HttpServer server(ioc, kept, {}, [](HttpExchange& ex) -> asio::awaitable<void> {
    co_await ex.send(Response{200, {}, "ok"});
  });
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  server.serve([&](const base::Error& e) {
    std::lock_guard lock(mu);
    ended.push_back(e.message());
    if (ended.size() == 1) throw NotStd{};
  });
  std::atomic<bool> escaped{false};
  std::thread io([&] {
    try {
      ioc.run();
    } catch (...) {
      escaped = true;
    }
  });
  server.close();
  auto endedCount = [&] {
    std::lock_guard lock(mu);
    return ended.size();
  };
  corvane::test::WaitUntil([&] { return endedCount() >= 2 || escaped.load(); });
  ioc.stop();
  io.join();
  EXPECT_FALSE(escaped.load()) << "it escaped into the thread that runs the loop";
  std::lock_guard lock(mu);
  EXPECT_EQ(ended, (std::vector<std::string>{"http: Server closed", "accept: unknown exception"}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("http: accept loop failed: unknown exception\n")) << lines[0];
}

// A close whose strand no thread runs in time, because the context's one thread is held up or the context
// does not run at all, returns after its bound and says so: a stop always ends. Where the strand runs later
// while the server stands, the listener closes then and serving ends.
TEST(HttpServer, CloseReturnsWhenItsStrandDoesNotRun) {
  constexpr auto kBound = 200ms;
  for (bool running : {true, false}) {
    SCOPED_TRACE(running ? "the context's one thread held up" : "the context not running");
    asio::io_context ioc;
    std::mutex mu;
    std::vector<std::string> lines, ended;
    using Sink = std::pair<std::mutex*, std::vector<std::string>*>;
    Sink sink{&mu, &lines};
    base::Logger kept(
        +[](void* ctx, std::string_view line) {
          auto* to = static_cast<Sink*>(ctx);
          std::lock_guard lock(*to->first);
          to->second->emplace_back(line);
        },
        &sink);
    auto server = std::make_unique<HttpServer>(ioc, kept, HttpTimeouts{},
                                               [](HttpExchange&) -> asio::awaitable<void> { co_return; });
    ASSERT_TRUE(server->listen("127.0.0.1", 0));
    server->serve([&](const base::Error& e) {
      std::lock_guard lock(mu);
      ended.push_back(e.message());
    });
    std::promise<void> release;
    std::atomic<bool> holding{false};
    std::thread io;
    if (running) {
      asio::post(ioc, [&, held = release.get_future().share()] {
        holding = true;
        held.wait();
      });
      io = std::thread([&] { ioc.run(); });
      ASSERT_TRUE(corvane::test::WaitUntil([&] { return holding.load(); }));
    }
    const auto start = std::chrono::steady_clock::now();
    server->close(kBound);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, kBound);
    EXPECT_LT(took, kBound + 5s);
    {
      std::lock_guard lock(mu);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].ends_with("http: listener on port " + std::to_string(server->port()) +
                                     " not closed after 200 ms, going on without it\n"))
          << lines[0];
    }
    if (running) {
      release.set_value();
      EXPECT_TRUE(corvane::test::WaitUntil([&] {
        std::lock_guard lock(mu);
        return !ended.empty();
      })) << "the late close never closed the listener";
      std::lock_guard lock(mu);
      EXPECT_EQ(ended, std::vector<std::string>{"http: Server closed"});
    }
    server.reset();  // a close still queued finds the server gone
    ioc.stop();
    if (io.joinable()) io.join();
  }
}

// A running server with its HTTP time-outs shortened.
class HttpTimeoutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    server_ = Server::New(FreePort(), port_, std::string(kSecret), logger_,
                          {.http = {.head = 300ms, .idle = 600ms}});
    runner_ = std::thread([this] { result_ = server_->Start(stop_); });
    ASSERT_TRUE(e2e::WaitForHttpPort(port_));
  }
  void TearDown() override {
    stop_.cancel();
    runner_.join();
    EXPECT_TRUE(result_) << result_.error().message();
  }
  static void Discard(void*, std::string_view) {}

  base::Logger logger_{&Discard, nullptr};
  int port_ = 0;
  std::shared_ptr<Server> server_;
  base::StopContext stop_;
  base::Status result_;
  std::thread runner_;
};

TEST_F(HttpTimeoutsTest, AHeadThatDoesNotCompleteIsCutOff) {
  struct Case {
    std::string name;
    std::string first;  // sent at once
    bool trickle;       // then a byte every 50 ms, never ending the head
  };
  const Case cases[] = {
      {"nothing at all", "", false},
      {"half a head", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A", false},
      {"a head that never ends", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the connection exists, so that the server's clock for it cannot have started earlier.
    const auto start = std::chrono::steady_clock::now();
    auto conn = RawConnection::Open(port_);
    ASSERT_TRUE(conn) << conn.error().message();
    if (!c.first.empty()) {
      ASSERT_TRUE((*conn)->send(c.first));
    }
    if (c.trickle) {
      // Bytes keep coming, but the head as a whole is due: the writes start failing once it is cut. The
      // pause between them is the load pattern, not a wait.
      for (int i = 0; i < 100 && (*conn)->send("X-B: b\r\n"); ++i) {
        if ((*conn)->waitClosed(50ms)) break;
      }
    }
    EXPECT_TRUE((*conn)->waitClosed(5s)) << "still open";
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 4s);
  }
}

TEST_F(HttpTimeoutsTest, AnIdleKeptAliveConnectionIsClosedAndABusyOneServed) {
  auto conn = RawConnection::Open(port_);
  ASSERT_TRUE(conn);
  const std::string health = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Requests spaced below the idle time-out, each past the head time-out: all served.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The server's idle clock starts once it has answered, after this: a close seen before sent + 600 ms
    // came early however late this thread runs.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE((*conn)->send(health));
    auto reply = (*conn)->readReply(5s);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    const auto now = std::chrono::steady_clock::now();
    const auto idleFor =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::min(now + 400ms, sent + 600ms) - now);
    EXPECT_FALSE((*conn)->waitClosed(idleFor)) << "closed while idle for less than its time-out";
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE((*conn)->waitClosed(5s)) << "an idle connection stays open";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(HttpTimeoutsTest, AStreamOutlivesBothTimeouts) {
  auto stream = e2e::SseStream::Open(port_, {{"Authorization", "Bearer " + std::string(kSecret)}});
  ASSERT_TRUE(stream) << stream.error().message();
  // Longer than the head and the idle time-out together (300 + 600 ms), which pass here for real; a
  // stream answers whenever asked.
  std::this_thread::sleep_for(1200ms);
  auto posted = e2e::HttpCall(port_, "POST", (*stream)->messagesPath(),
                              {{"Authorization", "Bearer " + std::string(kSecret)}},
                              R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_TRUE(posted) << posted.error().message();
  EXPECT_EQ(posted->status, 202);
  auto ev = (*stream)->nextEvent(5s);
  ASSERT_TRUE(ev) << "the stream was cut";
  EXPECT_EQ(ev->event, "message");
}

}  // namespace
}  // namespace corvane::bridge
