#include "bridge/sse.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <re2/re2.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "bridge/http_server.hpp"
#include "bridge/jsonrpc.hpp"
#include "bridge/server_impl.hpp"
#include "bridge/tools.hpp"
#include "platform/socket.hpp"

namespace corvane::bridge {
namespace {

struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  static void sink(void* ctx, std::string_view line) {
    auto* self = static_cast<LogLines*>(ctx);
    std::lock_guard lock(self->mu);
    self->lines.emplace_back(line);
  }
  bool has(std::string_view part) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (base::Contains(l, part)) return true;
    }
    return false;
  }
};

class SseDispatch : public ::testing::Test {
 protected:
  SseDispatch() : logger_(&LogLines::sink, &log_), impl_(Config{0, 0, "secret"}, logger_) {}

  std::shared_ptr<SseSession> newSession() {
    return std::make_shared<SseSession>(generateSessionID(), impl_.ioc.get_executor());
  }

  // Runs one posted message to its end and returns what it queued.
  std::vector<std::string> post(const std::string& body) {
    auto msg = base::ParseJSON(body);
    EXPECT_TRUE(msg.has_value());
    base::Json id = msg->contains("id") ? (*msg)["id"] : base::Json();
    std::string method = msg->contains("method") ? (*msg)["method"].get<std::string>() : "";
    base::Json params = msg->contains("params") ? (*msg)["params"] : base::Json();
    auto session = newSession();
    auto done = boost::asio::co_spawn(impl_.ioc, impl_.handleMCPMessage(session, id, method, params),
                                      boost::asio::use_future);
    // The record's threads start with Start; without it the test runs the record's context itself.
    impl_.ioc.restart();
    impl_.ioc.run();
    done.get();
    std::vector<std::string> out;
    while (auto m = session->tryNext()) out.push_back(*m);
    return out;
  }

  LogLines log_;
  base::Logger logger_;
  ServerImpl impl_;
};

TEST_F(SseDispatch, MethodsInOrder) {
  const std::string init =
      R"("jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
      R"("serverInfo":{"name":"corvane-core","version":"3.1.0"}}})";
  const std::string tools = *base::Write(ToolsListResult());
  struct Case {
    std::string name, body;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"initialize without id", R"({"method":"initialize"})", {R"({"id":null,)" + init}},
      {"initialize with string id",
       R"({"id":"a<b","method":"initialize","params":7})",
       {R"({"id":"a\u003cb",)" + init}},
      {"tools/list without id",
       R"({"method":"tools/list"})",
       {R"({"id":null,"jsonrpc":"2.0","result":)" + tools + "}"}},
      {"tools/call without id reaches the road",
       R"({"method":"tools/call","params":{"name":"nope"}})",
       {R"({"error":{"code":-32602,"message":"Unknown tool: nope"},"id":null,"jsonrpc":"2.0"})"}},
      {"tools/call with a name that is not text",
       R"({"id":2,"method":"tools/call","params":{"name":5}})",
       {R"({"error":{"code":-32602,"message":"Unknown tool: "},"id":2,"jsonrpc":"2.0"})"}},
      {"notifications/initialized", R"({"id":1,"method":"notifications/initialized"})", {}},
      {"other notification with id", R"({"id":1,"method":"notifications/progress"})", {}},
      {"ping without id", R"({"method":"ping"})", {}},
      {"ping",
       R"({"id":3,"method":"ping"})",
       {R"({"error":{"code":-32601,"message":"Method not found: ping"},"id":3,"jsonrpc":"2.0"})"}},
      {"empty method",
       R"({"id":4.25,"method":""})",
       {R"({"error":{"code":-32601,"message":"Method not found: "},"id":4.25,"jsonrpc":"2.0"})"}},
      {"large id as double",
       R"({"id":9007199254740993,"method":"x"})",
       {R"({"error":{"code":-32601,"message":"Method not found: x"},"id":9007199254740992,"jsonrpc":"2.0"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post(c.body), c.want);
  }
}

TEST_F(SseDispatch, FullQueueDropsAndLogs) {
  auto session = newSession();
  for (std::size_t i = 0; i < kSseQueueSize; ++i) impl_.sendSSEResponse(*session, i, base::Json::object());
  EXPECT_FALSE(log_.has("buffer full"));
  impl_.sendSSEResponse(*session, 1, base::Json::object());
  EXPECT_TRUE(log_.has("SSE session " + session->id + " buffer full, dropping message"));
  impl_.sendSSEError(*session, 1, -32601, "x");
  EXPECT_TRUE(log_.has("SSE session " + session->id + " buffer full, dropping error"));
  std::size_t queued = 0;
  while (session->tryNext()) ++queued;
  EXPECT_EQ(queued, kSseQueueSize);
}

// An answer's long text that needs no escape is queued where it lies in the answer, not copied into the
// message; the message's bytes are the written answer's all the same.
TEST_F(SseDispatch, ALongPlainTextIsQueuedWhereItLies) {
  const std::string image(100000, 'Q');
  struct Case {
    std::string name, data;
    bool inPlace;
  };
  const Case cases[] = {
      {"long plain text", image + "+/=", true},
      {"long text the writer escapes", image + "<", false},
      {"short text", "QQ==", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = newSession();
    base::Json result{
        {"content", base::Json::array({{{"data", c.data}, {"type", "image"}}, {{"text", "t"}}})}};
    const std::string want = *base::Write(RpcResult(4, result));
    const char* where = result["content"][0]["data"].get_ref<const std::string&>().data();
    impl_.sendSSEResponse(*session, 4, std::move(result));
    auto m = session->tryNextMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->joined(), want);
    ASSERT_EQ(m->pieces.size(), c.inPlace ? 1u : 0u);
    if (c.inPlace) {
      EXPECT_EQ(m->pieces[0].bytes.data(), where) << "copied";
    }
    EXPECT_FALSE(session->tryNext());
  }
}

// A posted message's 202 goes out before the answer of its task, whichever sends it first: a call answered
// before it could reach the extension sends the 202 itself, ahead of the answer. Both go to one socket here,
// whose bytes then show the order.
TEST_F(SseDispatch, TheAcceptanceGoesOutBeforeTheAnswer) {
  if (!platform::CanSendNow())
    GTEST_SKIP() << "the 202 is sent before the task starts where sockets take no "
                    "direct sends";
  const std::string accepted = "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    std::string name, params, answerPart;
  };
  const Case cases[] = {
      {"unknown tool", R"({"name":"corvane_nope"})", "Unknown tool: corvane_nope"},
      {"guard refusal", R"({"name":"corvane_click","arguments":{"selector":"#deploy-now"}})",
       "safe mode blocked"},
      {"validation failure", R"({"name":"corvane_click","arguments":{"selector":"  "}})",
       "selector is required"},
      {"answered without the extension", R"({"name":"corvane_get_optimizer_metrics"})", "\"content\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
    tcp::socket agent{io}, server{io};
    agent.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    auto session = newSession();
    session->attachDirect(server.native_handle());
    session->waitReady([] {});  // the stream waits, so an answer goes out at once
    auto ack = std::make_shared<PostAck>(server.native_handle(), accepted);
    auto done = asio::co_spawn(
        impl_.ioc, impl_.handleMCPMessage(session, 1, "tools/call", *base::ParseJSON(c.params), ack),
        asio::use_future);
    impl_.ioc.restart();
    impl_.ioc.run();
    done.get();
    session->close();
    // Loopback hands what was sent to the peer at once; the reads are bounded all the same.
    std::string wire;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    agent.non_blocking(true);
    while (!base::Contains(wire, "\n\n\r\n") && std::chrono::steady_clock::now() < deadline) {
      char part[4096];
      boost::system::error_code ec;
      std::size_t n = agent.read_some(asio::buffer(part), ec);
      if (ec == asio::error::would_block) std::this_thread::yield();
      else if (ec) break;
      wire.append(part, n);
    }
    ASSERT_TRUE(wire.starts_with(accepted)) << wire;
    EXPECT_TRUE(base::Contains(wire.substr(accepted.size()), "event: message\ndata: ")) << wire;
    EXPECT_TRUE(base::Contains(wire, c.answerPart)) << wire;
  }
}

TEST_F(SseDispatch, AClosedSessionDropsAndSaysSo) {
  auto session = newSession();
  impl_.sendSSEResponse(*session, 1, base::Json::object());
  session->close();
  impl_.sendSSEResponse(*session, 2, base::Json::object());
  impl_.sendSSEError(*session, 3, -32601, "x");
  EXPECT_TRUE(log_.has("SSE session " + session->id + " closed, dropping message"));
  EXPECT_TRUE(log_.has("SSE session " + session->id + " closed, dropping error"));
  EXPECT_FALSE(log_.has("buffer full"));
}

// The stream's end of the queue, on a pool of two threads like the server's: it waits on an empty queue and
// is woken by messages offered from another thread, in their order, or by the close, which ends the wait.
TEST(SseQueue, AWaitingStreamIsWokenByOffersFromAnotherThreadAndByTheClose) {
  struct Case {
    const char* name;
    int offers;
  };
  const Case cases[] = {
      {"closed while waiting", 0},
      {"one message", 1},
      {"a burst three times the queue's size, each refusal retried once the stream drained some",
       3 * static_cast<int>(kSseQueueSize)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context ioc;
    auto work = boost::asio::make_work_guard(ioc);
    auto strand = boost::asio::make_strand(ioc);
    SseSession session("s", strand);
    std::vector<std::string> got;
    std::atomic<int> received{0};
    std::atomic<bool> ended{false};
    boost::asio::co_spawn(
        strand,
        [&]() -> boost::asio::awaitable<void> {
          while (auto m = co_await session.next()) {
            got.push_back(*m);
            ++received;
          }
          ended = true;
        },
        boost::asio::detached);
    std::thread a([&] { ioc.run(); }), b([&] { ioc.run(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; i < c.offers && std::chrono::steady_clock::now() < deadline;) {
      if (session.offer(std::to_string(i))) ++i;
      else std::this_thread::yield();  // full: the stream drains it meanwhile
    }
    while (received.load() < c.offers && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    EXPECT_FALSE(ended.load()) << "the wait ended before the close";
    session.close();
    while (!ended.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    work.reset();
    if (!ended.load()) ioc.stop();  // a wait that the close did not end would hold the threads
    a.join();
    b.join();
    EXPECT_TRUE(ended.load()) << "the close did not end the wait";
    ASSERT_EQ(got.size(), static_cast<std::size_t>(c.offers));
    for (int i = 0; i < c.offers; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], std::to_string(i));
    EXPECT_FALSE(session.offer("late")) << "a closed queue took a message";
  }
}

// The chunks of a chunked body, in order; false when the bytes are not whole chunks.
bool Unchunk(std::string_view bytes, std::vector<std::string>& chunks) {
  while (!bytes.empty()) {
    std::size_t eol = bytes.find("\r\n");
    if (eol == std::string_view::npos) return false;
    std::size_t size = std::stoul(std::string(bytes.substr(0, eol)), nullptr, 16);
    if (bytes.size() < eol + 2 + size + 2 || bytes.substr(eol + 2 + size, 2) != "\r\n") return false;
    chunks.emplace_back(bytes.substr(eol + 2, size));
    bytes.remove_prefix(eol + 2 + size + 2);
  }
  return true;
}

// A stream's connection and the agent's end of it, on loopback. Small buffers make the socket take a message
// in part, or not at all, once the agent stops reading.
class SseStreamWrites : public ::testing::Test {
 protected:
  void connect(bool smallBuffers) {
    if (smallBuffers) {
      client.open(tcp::v4());
      client.set_option(asio::socket_base::receive_buffer_size(4096));
    }
    client.connect(acceptor.local_endpoint());
    acceptor.accept(accepted);
    if (smallBuffers) accepted.set_option(asio::socket_base::send_buffer_size(8192));
  }

  asio::io_context ioc;
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(ioc);
  tcp::acceptor acceptor{ioc, {asio::ip::make_address("127.0.0.1"), 0}};
  tcp::socket client{ioc};
  tcp::socket accepted{strand};  // the stream's end
};

// Messages offered while the stream waits go out at once on its socket, those offered while it writes
// through its queue, and the rest of one the socket took only in part is written before anything after it:
// on the wire every message is one whole chunk, each sender's in the order it offered them. The server's
// send buffer is small, the senders pause now and then and so does the peer, so
// the socket takes some messages whole, some in part and some not at all.
TEST_F(SseStreamWrites, EveryMessageIsOneWholeChunkInEachSendersOrder) {
  auto work = asio::make_work_guard(ioc);
  connect(true);
  auto conn = std::make_shared<HttpConnection>(std::move(accepted));
  beast::flat_buffer buffer;
  RequestParser<http::empty_body> parser;
  HttpExchange ex(conn, buffer, parser);
  SseSession session("s", strand);

  // The stream's own task, as a stream runs it.
  std::atomic<bool> ended{false};
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        session.attachDirect(conn->stream.socket().native_handle());
        co_await ForwardMessages(ex, session);
        ended = true;
      },
      asio::detached);
  std::thread io([&] { ioc.run(); });
  std::vector<std::thread> senders;
  // Also when an assertion ends the test early: no thread is left to end the process.
  struct Joined {
    std::function<void()> atEnd;
    ~Joined() { atEnd(); }
  } joined{[&] {
    for (auto& t : senders) {
      if (t.joinable()) t.join();
    }
    session.close();
    work.reset();
    ioc.stop();
    io.join();
  }};

  constexpr int kSenders = 2, kEach = 120;
  auto message = [](int sender, int i) {
    // Sizes from a few bytes to above the socket's buffer, so that all three ways are taken.
    std::size_t pad = (i % 10 == 0) ? 40000 : (i % 3 == 0) ? 3000 : 10;
    return fmt::format("{}-{}-{}", sender, i, std::string(pad, static_cast<char>('a' + i % 26)));
  };
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach;) {
        if (!session.offer(message(t, i))) {
          std::this_thread::yield();  // full: the stream drains it meanwhile
          continue;
        }
        // Now and then a pause, in which the stream drains its queue and waits again.
        if (++i % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(8));
      }
    });
  }
  std::size_t total = 0;
  for (int t = 0; t < kSenders; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const std::string text = message(t, i);
      const std::string_view all[] = {"event: message\ndata: ", text, "\n\n"};
      total += FramedChunk(all).size();
    }
  }
  // The reader pauses now and then, until every byte has come.
  std::string wire;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char part[65536];
  while (wire.size() < total && std::chrono::steady_clock::now() < deadline) {
    boost::system::error_code ec;
    wire.append(part, client.read_some(asio::buffer(part), ec));
    ASSERT_FALSE(ec) << ec.message();
    if (wire.size() % 13 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& t : senders) t.join();
  std::vector<std::string> chunks;
  ASSERT_EQ(wire.size(), total);
  ASSERT_TRUE(Unchunk(wire, chunks)) << "the bytes are not whole chunks";
  ASSERT_EQ(chunks.size(), static_cast<std::size_t>(kSenders * kEach));
  int next[kSenders] = {};
  for (const auto& chunk : chunks) {
    ASSERT_TRUE(chunk.starts_with("event: message\ndata: ") && chunk.ends_with("\n\n"))
        << chunk.substr(0, 40);
    std::string_view text(chunk);
    text.remove_prefix(std::string_view("event: message\ndata: ").size());
    text.remove_suffix(2);
    int sender = text[0] - '0';
    ASSERT_TRUE(sender >= 0 && sender < kSenders);
    ASSERT_EQ(text, message(sender, next[sender])) << "out of order or torn";
    ++next[sender];
  }

  session.close();
  EXPECT_FALSE(session.offer("late")) << "a closed queue took a message";
  const auto endBy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ended.load() && std::chrono::steady_clock::now() < endBy) std::this_thread::yield();
  EXPECT_TRUE(ended.load());
}

// Offered while the stream waits, messages go out at once until the socket stops taking them whole; the one
// it takes in part (or not at all) is queued as the rest of its chunk and wakes the stream, and what comes
// after waits behind it. Written out later, the wire holds every chunk whole and in order.
TEST_F(SseStreamWrites, TheRestOfAMessageTakenInPartGoesFirst) {
  connect(true);
  SseSession session("s", ioc.get_executor());
  session.attachDirect(accepted.native_handle());
  bool woken = false;
  session.waitReady([&] { woken = true; });

  auto message = [](int i) {
    return fmt::format("{}:{}", i, std::string(3000, static_cast<char>('a' + i % 26)));
  };
  int offered = 0;
  while (!woken && offered < 2000) {
    ASSERT_TRUE(session.offer(message(offered++)));
    ioc.restart();
    ioc.poll();
  }
  ASSERT_TRUE(woken) << "the socket took 2000 messages whole without being read";
  if (platform::CanSendNow()) {
    EXPECT_GT(offered, 1) << "nothing went out at once";
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(session.offer(message(offered++)));

  std::string expected;
  for (int i = 0; i < offered; ++i) {
    const std::string text = message(i);
    const std::string_view all[] = {"event: message\ndata: ", text, "\n\n"};
    expected += FramedChunk(all);
  }
  std::string wire;
  {
    std::thread reader([&] {
      char part[65536];
      boost::system::error_code ec;
      while (!ec && wire.size() < expected.size())
        wire.append(part, client.read_some(asio::buffer(part), ec));
    });
    // The end of the sending side stops the reader, whatever was written.
    struct Joined {
      tcp::socket& socket;
      std::thread& t;
      ~Joined() {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        t.join();
      }
    } joined{accepted, reader};
    // What the stream then writes, in the queue's order.
    while (auto m = session.tryNextMessage()) {
      if (m->framed) {
        asio::write(accepted, asio::buffer(m->text));
      } else {
        const std::string_view all[] = {"event: message\ndata: ", m->text, "\n\n"};
        asio::write(accepted, asio::buffer(FramedChunk(all)));
      }
    }
  }
  EXPECT_EQ(wire.size(), expected.size());
  EXPECT_TRUE(wire == expected) << "torn or out of order";
  session.close();
}

// A peer that is gone (the connection reset) costs a message nothing worse than the queue's way: no signal
// ends the process, the waiting stream is woken for what was offered, and every message stays queued in
// order for it (whose own write then fails and ends the stream).
TEST_F(SseStreamWrites, APeerThatResetTheConnectionEndsNothing) {
  connect(false);
  SseSession session("s", ioc.get_executor());
  session.attachDirect(accepted.native_handle());
  client.set_option(asio::socket_base::linger(true, 0));
  client.close();  // a reset, not an end
  // Waited for until the server's side has seen it.
  accepted.non_blocking(true);
  boost::system::error_code seen = asio::error::would_block;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       seen == asio::error::would_block && std::chrono::steady_clock::now() < until;) {
    char byte;
    accepted.read_some(asio::buffer(&byte, 1), seen);
    if (seen == asio::error::would_block) std::this_thread::yield();
  }
  ASSERT_NE(seen, asio::error::would_block) << "the reset never came";
  bool woken = false;
  session.waitReady([&] { woken = true; });
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(session.offer("after the reset " + std::to_string(i)));
  ioc.poll();
  EXPECT_TRUE(woken);
  for (int i = 0; i < 3; ++i) {
    auto m = session.tryNextMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, "after the reset " + std::to_string(i));
  }
  session.close();
  EXPECT_FALSE(session.offer("late"));
}

// Once let go (its socket is about to close), the handle is never sent on again: a message offered while
// the stream waits is queued and wakes it.
TEST_F(SseStreamWrites, ALetGoHandleIsNotSentOn) {
  connect(false);
  SseSession session("s", ioc.get_executor());
  session.attachDirect(accepted.native_handle());
  session.detachDirect();
  bool woken = false;
  session.waitReady([&] { woken = true; });
  EXPECT_TRUE(session.offer("queued"));
  ioc.poll();
  EXPECT_TRUE(woken);
  auto m = session.tryNextMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "queued");
  client.non_blocking(true);
  char byte;
  boost::system::error_code ec;
  client.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::would_block) << "bytes were sent on a let-go handle";
}

TEST(SseSessionID, ThirtyTwoLowerHexDigitsAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = generateSessionID();
    EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{32}")) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace corvane::bridge
