#include "bridge/sse.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/json.hpp"
#include "base/stop.hpp"
#include "base/text.hpp"
#include "bridge/http_server.hpp"
#include "bridge/jsonrpc.hpp"
#include "bridge/server.hpp"
#include "bridge/server_impl.hpp"
#include "bridge/tools.hpp"
#include "platform/socket.hpp"
// The unit targets do not link the e2e support library, so the shared client is compiled in here.
#include "e2e/support/mcp_client.cpp"

#include "support/free_port.hpp"
#include "support/portable.hpp"
#include "support/wait.hpp"

namespace corvane::bridge {
namespace {

using namespace std::chrono_literals;

// Not derived from std::exception: what a fault deep in a handler may throw.
struct NotStd {};

struct LogLines {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::string throwOn;  // a line holding this throws NotStd out of the logger, after it is kept
  static void sink(void* ctx, std::string_view line) {
    auto* self = static_cast<LogLines*>(ctx);
    std::lock_guard lock(self->mu);
    self->lines.emplace_back(line);
    self->cv.notify_all();
    if (!self->throwOn.empty() && base::Contains(line, self->throwOn)) throw NotStd{};
  }
  bool hasLocked(std::string_view part) {
    for (const auto& l : lines) {
      if (base::Contains(l, part)) return true;
    }
    return false;
  }
  bool has(std::string_view part) {
    std::lock_guard lock(mu);
    return hasLocked(part);
  }
  bool waitFor(std::string_view part, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return hasLocked(part); });
  }
  std::string joined() {
    std::lock_guard lock(mu);
    return base::Join(lines, "");
  }
  void setThrowOn(std::string part) {
    std::lock_guard lock(mu);
    throwOn = std::move(part);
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
      {"ping", R"({"id":3,"method":"ping"})", {R"({"id":3,"jsonrpc":"2.0","result":{}})"}},
      {"ping with id null", R"({"id":null,"method":"ping"})", {}},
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

// Screenshot answers to a stream that is never read: the queue takes them up to its bytes, then drops each
// with the full queue's line; a message leaving makes room again. An empty queue takes any one message.
TEST_F(SseDispatch, TheQueueHoldsAtMostItsBytes) {
  const std::string image(4u << 20, 'Q');  // a 4 MiB image's base64
  const std::string reply = R"({"success":true,"dataUrl":"data:image/png;base64,)" + image + R"("})";
  const std::size_t at = reply.find("base64,") + 7;
  auto session = newSession();
  const std::string full = "SSE session " + session->id + " buffer full, dropping message";
  std::size_t offered = 0;
  while (!log_.has(full) && offered < 64) {
    impl_.sendSSEImageResult(*session, static_cast<int>(offered), reply, at, image.size(), "image/png",
                             "Tab: t");
    ++offered;
  }
  ASSERT_TRUE(log_.has(full)) << "64 answers of 4 MiB were all queued";
  // Each answer is its image and a small envelope: fifteen fit in 64 MiB, the sixteenth does not.
  EXPECT_EQ(offered, 16u);
  auto first = session->tryNextMessage();
  ASSERT_TRUE(first);
  EXPECT_GT(first->size(), image.size());
  EXPECT_EQ(first->size(), first->joined().size());
  // The one taken out made room for one more, and no more than that.
  {
    std::lock_guard lock(log_.mu);
    log_.lines.clear();
  }
  impl_.sendSSEImageResult(*session, 100, reply, at, image.size(), "image/png", "Tab: t");
  EXPECT_FALSE(log_.has(full));
  impl_.sendSSEImageResult(*session, 101, reply, at, image.size(), "image/png", "Tab: t");
  EXPECT_TRUE(log_.has(full));
  std::size_t queued = 0, bytes = 0;
  while (auto m = session->tryNextMessage()) {
    ++queued;
    bytes += m->size();
  }
  EXPECT_EQ(queued, 15u);
  EXPECT_LE(bytes, kSseQueueBytes);

  struct Case {
    std::string name;
    std::vector<std::size_t> sizes;
    std::vector<bool> taken;
  };
  const Case cases[] = {
      {"exactly the cap, then one byte more",
       {kSseQueueBytes / 2, kSseQueueBytes / 2, 1},
       {true, true, false}},
      {"one message above the cap into an empty queue", {kSseQueueBytes + 1, 1}, {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = newSession();
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(s->offer(std::string(c.sizes[i], 'x')), c.taken[i]) << i;
    }
  }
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
    agent.non_blocking(true);
    const bool answered = test::WaitUntil([&] {
      char part[4096];
      boost::system::error_code ec;
      std::size_t n = agent.read_some(asio::buffer(part), ec);
      wire.append(part, ec ? 0 : n);
      return base::Contains(wire, "\n\n\r\n") || (ec && ec != asio::error::would_block);
    });
    EXPECT_TRUE(answered) << wire;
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

// The queue's one reader as a stream's task drives it (ForwardMessages): what is queued already, else a wait
// until a message comes or the queue closes. Each message is handed to take rather than written.
asio::awaitable<void> ReadAsTheStreamDoes(SseSession& session, std::function<void(std::string)> take) {
  for (;;) {
    auto message = session.tryNextMessage();
    if (!message) {
      if (session.closed()) co_return;
      co_await session.waitReady(asio::use_awaitable);
      continue;
    }
    take(message->joined());
  }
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
          co_await ReadAsTheStreamDoes(session, [&](std::string m) {
            got.push_back(std::move(m));
            ++received;
          });
          ended = true;
        },
        boost::asio::detached);
    // A new stream waits on its empty queue first: run it until it does, so that the first offer or the
    // close is what wakes it.
    ioc.poll();
    std::thread a([&] { ioc.run(); }), b([&] { ioc.run(); });
    bool taken = true;
    for (int i = 0; i < c.offers && taken; ++i) {
      // A full queue refuses the message; the stream drains it meanwhile.
      taken = test::WaitUntil([&] { return session.offer(std::to_string(i)); });
    }
    EXPECT_TRUE(taken) << "the stream stopped draining";
    EXPECT_TRUE(test::WaitUntil([&] { return received.load() == c.offers; }));
    EXPECT_FALSE(ended.load()) << "the wait ended before the close";
    session.close();
    test::WaitUntil([&] { return ended.load(); });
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

// The sweep offers the keep-alive comment only to a stream that waits on an empty queue and has sent nothing
// since the cut-off: a stream that writes, one that has sent since, one that has its comment queued already
// or one that ended gets none.
TEST(SseKeepAlive, OnlyAStreamWaitingInSilenceIsOffered) {
  using Clock = SseSession::Clock;
  struct Case {
    std::string name;
    bool waiting, sentAfterCutoff, closed;
    bool offered;
  };
  const Case cases[] = {
      {"waiting, silent since the cut-off", true, false, false, true},
      {"writing (not waiting)", false, false, false, false},
      {"waiting, sent after the cut-off", true, true, false, false},
      {"ended", true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    SseSession session("s", ioc.get_executor());
    bool woken = false;
    if (c.waiting) session.waitReady([&] { woken = true; });
    const auto cutoff = Clock::now();
    if (c.sentAfterCutoff) {
      test::WaitUntil([&] { return Clock::now() > cutoff; });
      session.noteSent();
    }
    if (c.closed) session.close();
    ioc.poll();
    woken = false;
    EXPECT_EQ(session.offerKeepAlive(cutoff), c.offered);
    ioc.restart();
    ioc.poll();
    EXPECT_EQ(woken, c.offered);
    auto m = session.tryNextMessage();
    ASSERT_EQ(m.has_value(), c.offered);
    if (!m) continue;
    EXPECT_TRUE(m->comment);
    EXPECT_EQ(m->text, ": keep-alive\n\n");
    EXPECT_FALSE(session.offerKeepAlive(cutoff)) << "a second comment for the same silence";
  }
}

// The sweep's view of the table: the sessions silent since the cut-off, and when the next of the others may
// fall silent: the earliest time one of them last sent.
TEST(SseKeepAlive, TheTableNamesTheSilentSessionsAndTheNextToFallSilent) {
  using Clock = SseSession::Clock;
  asio::io_context ioc;
  SseSessionRegistry registry;
  auto quiet = std::make_shared<SseSession>("quiet", ioc.get_executor());
  const auto cutoff = quiet->lastSent();
  test::WaitUntil([&] { return Clock::now() > cutoff; });
  auto busy = std::make_shared<SseSession>("busy", ioc.get_executor());
  auto busier = std::make_shared<SseSession>("busier", ioc.get_executor());
  test::WaitUntil([&] { return Clock::now() > busy->lastSent(); });
  busier->noteSent();
  for (const auto& s : {quiet, busy, busier}) registry.add(s);

  auto silent = registry.silentSince(cutoff);
  EXPECT_EQ(silent.sessions, std::vector<std::shared_ptr<SseSession>>{quiet});
  EXPECT_EQ(silent.nextLastSent, busy->lastSent());
  EXPECT_EQ(registry.silentSince(busier->lastSent()).sessions.size(), 3u);
  auto none = registry.silentSince(cutoff - 1s);
  EXPECT_TRUE(none.sessions.empty());
  EXPECT_EQ(none.nextLastSent, quiet->lastSent());
  registry.remove("quiet");
  registry.remove("busy");
  registry.remove("busier");
  EXPECT_EQ(registry.silentSince(Clock::now()).nextLastSent, Clock::time_point::max());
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
    // Closed first, so that a sender still offering stops.
    session.close();
    for (auto& t : senders) {
      if (t.joinable()) t.join();
    }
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
        // A full queue refuses the message; the stream drains it meanwhile.
        const std::string m = message(t, i);
        if (!test::WaitUntil([&] { return session.offer(m) || session.closed(); }) || session.closed())
          return;
        // Now and then a pause, in which the stream drains its queue and waits again, so that the next
        // offers go out at once. The pause shapes the traffic; it waits for nothing, and no assertion
        // depends on its length.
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
  // The reader takes what has come until every byte has. Now and then it pauses, so that the socket's
  // buffers fill and it takes a message in part or not at all: like the senders' pause, this shapes the
  // traffic, and no assertion depends on its length.
  std::string wire;
  boost::system::error_code readError;
  client.non_blocking(true);
  char part[65536];
  test::WaitUntil(
      [&] {
        for (;;) {
          std::size_t n = client.read_some(asio::buffer(part), readError);
          if (readError == asio::error::would_block) {
            readError.clear();
            return false;
          }
          if (readError) return true;
          wire.append(part, n);
          if (wire.size() >= total) return true;
          if (wire.size() % 13 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      },
      std::chrono::seconds(60));
  ASSERT_FALSE(readError) << readError.message();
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
  EXPECT_TRUE(test::WaitUntil([&] { return ended.load(); }));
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
  ASSERT_TRUE(test::WaitUntil([&] {
    char byte;
    boost::system::error_code seen;
    accepted.read_some(asio::buffer(&byte, 1), seen);
    return seen != asio::error::would_block;
  })) << "the reset never came";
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

// A running server with a short write time-out, its log kept. The time-out is still long beside any stall a
// loaded machine gives the reader of a long answer.
class SseServed : public ::testing::Test {
 protected:
  static constexpr auto kWrite = std::chrono::milliseconds(1000);
  static constexpr std::string_view kSecret = "sse-served-secret";

  void SetUp() override {
    port_ = test::FreePort();
    ServerSettings settings;
    settings.http.write = kWrite;
    adjust(settings);
    server_ = Server::New(test::FreePort(), port_, std::string(kSecret), logger_, settings);
    runner_ = std::thread([this] { result_ = server_->Start(stop_); });
    ASSERT_TRUE(e2e::WaitForHttpPort(port_));
  }
  void TearDown() override {
    log_.setThrowOn("");
    stop_.cancel();
    runner_.join();
    EXPECT_TRUE(result_) << result_.error().message();
  }

  virtual void adjust(ServerSettings&) {}
  ServerImpl& impl() { return server_->impl(); }
  // The session table empties just after the session's closing line.
  bool sessionsEmpty() {
    return test::WaitUntil([&] { return impl().activeSessions() == 0; });
  }
  static e2e::HeaderList auth() { return {{"Authorization", "Bearer " + std::string(kSecret)}}; }
  std::shared_ptr<SseSession> session(const std::string& id) { return impl().sseSessions.find(id); }
  // A text answer long enough to go out through the stream's own write, not at once from the thread that
  // made it.
  void answerAtLength(const std::string& id, std::size_t size) {
    auto s = session(id);
    ASSERT_TRUE(s);
    impl().sendSSETextResult(*s, 1, std::string(size, 't'));
  }

  LogLines log_;
  base::Logger logger_{&LogLines::sink, &log_};
  int port_ = 0;
  std::shared_ptr<Server> server_;
  base::StopContext stop_;
  base::Status result_;
  std::thread runner_;
};

// An agent's end of a stream on a socket of its own: a small receive buffer, read only when the test says.
class AgentSocket {
 public:
  explicit AgentSocket(int port, bool smallBuffer = true) {
    socket_.open(tcp::v4());
    if (smallBuffer) socket_.set_option(asio::socket_base::receive_buffer_size(4096));
    socket_.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)});
    socket_.non_blocking(true);
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }
  // Reads until the bytes read hold `text` (empty: until the server ends the connection); false at the
  // time-out.
  bool readUntil(std::string_view text, std::chrono::milliseconds timeout) {
    // Searched only where the last read could have completed it: a long answer comes in many reads.
    std::size_t from = 0;
    auto found = [&] { return text.empty() ? ended_ : bytes.find(text, from) != std::string::npos; };
    test::WaitUntil(
        [&] {
          // Everything that has come, then another look later; an ended connection brings no more.
          while (!found() && !ended_) {
            from = bytes.size() > text.size() ? bytes.size() - text.size() : 0;
            char part[16384];
            boost::system::error_code ec;
            std::size_t n = socket_.read_some(asio::buffer(part), ec);
            if (ec == asio::error::would_block) return false;
            if (ec) ended_ = true;
            else bytes.append(part, n);
          }
          return true;
        },
        timeout);
    return found();
  }
  // The session id of the endpoint event read so far.
  std::string sessionID() const {
    const std::string_view marker = "sessionId=";
    std::size_t at = bytes.find(marker);
    return at == std::string::npos ? "" : bytes.substr(at + marker.size(), 32);
  }
  void shutdownSend() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }
  // A slow reader: at most `piece` bytes every `pause`, until the bytes read end with `tail`; false at the
  // time-out or once the server ended the connection first.
  bool readSlowly(std::string_view tail, std::size_t piece, std::chrono::milliseconds pause,
                  std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string part(piece, '\0');
    while (!bytes.ends_with(tail) && !ended_ && std::chrono::steady_clock::now() < deadline) {
      boost::system::error_code ec;
      std::size_t n = socket_.read_some(asio::buffer(part), ec);
      if (ec && ec != asio::error::would_block) ended_ = true;
      bytes.append(part.data(), ec ? 0 : n);
      std::this_thread::sleep_for(pause);
    }
    return bytes.ends_with(tail);
  }

  std::string bytes;

 private:
  asio::io_context io_;
  tcp::socket socket_{io_};
  bool ended_ = false;
};

// A stream whose write moves no byte for the write time-out ends, and its session leaves the table.
TEST_F(SseServed, AStreamWhoseWriteMakesNoProgressEnds) {
  AgentSocket agent(port_);
  agent.send("GET /sse HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(kSecret) +
             "\r\n\r\n");
  ASSERT_TRUE(agent.readUntil("\n\n", 5s)) << agent.bytes;
  const std::string id = agent.sessionID();
  ASSERT_TRUE(log_.waitFor("MCP session started: " + id, 5s));
  // Far more than the two sockets' buffers hold.
  const auto start = std::chrono::steady_clock::now();
  answerAtLength(id, 16u << 20);
  EXPECT_TRUE(log_.waitFor("MCP session closed: " + id, 10s)) << "a stream that takes nothing stays open";
  EXPECT_GE(std::chrono::steady_clock::now() - start, kWrite);
  EXPECT_TRUE(sessionsEmpty());
  auto posted = e2e::HttpCall(port_, "POST", "/messages?sessionId=" + id, auth(), R"({"method":"ping"})");
  ASSERT_TRUE(posted) << posted.error().message();
  EXPECT_EQ(posted->status, 404);
}

// Waiting with nothing to send is not writing: a stream idle for several time-outs, right after a long write,
// is not cut, and answers when asked. (A reader that is slow but moving is the answer writes' test.)
TEST_F(SseServed, AnIdleStreamIsNotCut) {
  AgentSocket agent(port_, false);
  agent.send("GET /sse HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(kSecret) +
             "\r\n\r\n");
  ASSERT_TRUE(agent.readUntil("\n\n", 5s)) << agent.bytes;
  const std::string id = agent.sessionID();
  answerAtLength(id, 2u << 20);
  const std::string tail = std::string(1000, 't') + R"(","type":"text"}]}})" + "\n\n";
  ASSERT_TRUE(agent.readUntil(tail, 10s))
      << "the answer did not come whole: " << agent.bytes.size() << " bytes, ending "
      << agent.bytes.substr(agent.bytes.size() - std::min<std::size_t>(agent.bytes.size(), 300));
  EXPECT_FALSE(log_.waitFor("MCP session closed: " + id, 4 * kWrite)) << "an idle stream was cut";
  auto posted = e2e::HttpCall(port_, "POST", "/messages?sessionId=" + id, auth(), R"({"id":7,"method":"x"})");
  ASSERT_TRUE(posted) << posted.error().message();
  EXPECT_EQ(posted->status, 202);
  EXPECT_TRUE(agent.readUntil("Method not found: x", 5s));
  EXPECT_EQ(impl().activeSessions(), 1u);
}

// The write time-out counts what the peer takes, not what the socket's one long send has handed over: a
// reader with a small receive buffer that takes a long answer slowly, over many time-outs, gets all of it,
// while the server's send waits all along for room in a socket buffer of megabytes. A reader that takes
// nothing is cut after one time-out, and the cut is logged with the stream's path.
TEST_F(SseServed, ASlowReaderIsNeverCutAndOneThatTakesNothingIs) {
  struct Case {
    std::string name;
    bool reads;
  };
  const Case cases[] = {{"taken 4 KiB at a time", true}, {"never read", false}};
  constexpr std::size_t kAnswer = 3u << 20;
  const std::string tail = std::string(1000, 't') + R"(","type":"text"}]}})" + "\n\n\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSocket agent(port_);
    agent.send("GET /sse HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(kSecret) +
               "\r\n\r\n");
    ASSERT_TRUE(agent.readUntil("\n\n\r\n", 5s)) << agent.bytes;
    const std::string id = agent.sessionID();
    const std::size_t head = agent.bytes.size();
    const auto start = std::chrono::steady_clock::now();
    answerAtLength(id, kAnswer);
    if (c.reads) {
      EXPECT_TRUE(agent.readSlowly(tail, 4096, 10ms, 120s))
          << "cut after " << agent.bytes.size() - head << " bytes of the answer\n"
          << log_.joined();
      EXPECT_GT(std::chrono::steady_clock::now() - start, 3 * kWrite) << "the answer was not read slowly";
      EXPECT_FALSE(log_.has("MCP session closed: " + id));
      EXPECT_FALSE(log_.has("made no progress"));
    } else {
      EXPECT_TRUE(log_.waitFor("MCP session closed: " + id, 10s)) << "a stream that takes nothing stays open";
      EXPECT_GE(std::chrono::steady_clock::now() - start, kWrite);
      // The seconds are at least the time-out's one; a loaded machine may fire the deadline later.
      EXPECT_TRUE(RE2::PartialMatch(
          log_.joined(), R"(http: write to /sse made no progress for [1-9]\d* s, closing the connection)"))
          << log_.joined();
    }
  }
}

// A stream that has sent nothing for the keep-alive interval gets the comment line, framed as the stream's
// other writes are; the session goes on serving. One that keeps sending, by either way a message goes out
// (at once from the answering thread, or a long one through the stream's own write), gets none.
class SseKeepAliveServed : public SseServed {
 protected:
  static constexpr auto kKeepAlive = std::chrono::milliseconds(1000);
  void adjust(ServerSettings& settings) override { settings.sseKeepAlive = kKeepAlive; }
  static std::string Framed(std::string_view bytes, bool chunked) {
    if (!chunked) return std::string(bytes);
    const std::string_view all[] = {bytes};
    return FramedChunk(all);
  }
};

TEST_F(SseKeepAliveServed, ASilentStreamGetsTheCommentAndServesOn) {
  struct Case {
    std::string name, version;
    bool chunked;
  };
  const Case cases[] = {{"HTTP/1.1", "HTTP/1.1", true}, {"HTTP/1.0", "HTTP/1.0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    AgentSocket agent(port_, false);
    agent.send("GET /sse " + c.version + "\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
               std::string(kSecret) + "\r\n\r\n");
    ASSERT_TRUE(agent.readUntil("\n\n", 5s)) << agent.bytes;
    const std::string id = agent.sessionID();
    const std::string comment = Framed(": keep-alive\n\n", c.chunked);
    ASSERT_TRUE(agent.readUntil(comment, 10s)) << agent.bytes;
    EXPECT_GE(std::chrono::steady_clock::now() - start, kKeepAlive);
    // Silent past the interval, the session still answers.
    auto posted =
        e2e::HttpCall(port_, "POST", "/messages?sessionId=" + id, auth(), R"({"id":1,"method":"x"})");
    ASSERT_TRUE(posted) << posted.error().message();
    EXPECT_EQ(posted->status, 202);
    const std::string answer =
        R"({"error":{"code":-32601,"message":"Method not found: x"},"id":1,"jsonrpc":"2.0"})";
    ASSERT_TRUE(agent.readUntil(answer, 5s)) << agent.bytes;
    agent.shutdownSend();
    ASSERT_TRUE(agent.readUntil("", 5s)) << "the stream stays open";
    // Nothing else came: the head, the endpoint event, the message and comments between them.
    std::string body = agent.bytes.substr(agent.bytes.find("\r\n\r\n") + 4);
    std::size_t comments = 0;
    for (std::size_t at; (at = body.find(comment)) != std::string::npos; ++comments)
      body.erase(at, comment.size());
    EXPECT_GE(comments, 1u);
    EXPECT_EQ(body, Framed("event: endpoint\ndata: /messages?sessionId=" + id + "\n\n", c.chunked) +
                        Framed("event: message\ndata: " + answer + "\n\n", c.chunked));
  }
}

TEST_F(SseKeepAliveServed, AStreamThatKeepsSendingGetsNoComment) {
  AgentSocket agent(port_, false);
  agent.send("GET /sse HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(kSecret) +
             "\r\n\r\n");
  ASSERT_TRUE(agent.readUntil("\n\n", 5s)) << agent.bytes;
  const std::string id = agent.sessionID();
  const std::string comment = Framed(": keep-alive\n\n", true);
  // Three intervals of messages, 50 ms apart: a short answer sent at once, then a long one written by the
  // stream's task.
  const auto until = std::chrono::steady_clock::now() + 3 * kKeepAlive;
  for (int n = 1; std::chrono::steady_clock::now() < until; ++n) {
    SCOPED_TRACE(n);
    if (n % 2 == 1) {
      const std::string body = R"({"id":)" + std::to_string(n) + R"(,"method":"x"})";
      auto posted = e2e::HttpCall(port_, "POST", "/messages?sessionId=" + id, auth(), body);
      ASSERT_TRUE(posted) << posted.error().message();
      ASSERT_TRUE(agent.readUntil(R"("id":)" + std::to_string(n) + ",", 5s));
    } else {
      answerAtLength(id, 100u << 10);
      ASSERT_TRUE(agent.readUntil(R"("type":"text"}]}})"
                                  "\n\n\r\n",
                                  5s));
    }
    EXPECT_FALSE(base::Contains(agent.bytes, comment)) << "a comment while messages came: " << agent.bytes;
    agent.bytes.clear();
    std::this_thread::sleep_for(50ms);
  }
  // Then silence, and the comment.
  EXPECT_TRUE(agent.readUntil(comment, 10s));
}

// HTTP/1.0 has no chunks: a stream to such a client goes out unframed and ends with its connection. HTTP/1.1
// gets the chunked stream as ever. The agent ends each stream by closing its sending side.
TEST_F(SseServed, AnHttp10StreamIsUnframedAndEndsWithItsConnection) {
  struct Case {
    std::string name, request, head;
    bool chunked;
  };
  const std::string bearer = "Authorization: Bearer " + std::string(kSecret) + "\r\n";
  const Case cases[] = {
      {"HTTP/1.0", "GET /sse HTTP/1.0\r\n" + bearer + "\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: "
       "close\r\n\r\n",
       false},
      {"HTTP/1.1", "GET /sse HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer + "\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: "
       "keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n",
       true},
  };
  const std::string tools = *base::Write(ToolsListResult());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSocket agent(port_, false);
    agent.send(c.request);
    ASSERT_TRUE(agent.readUntil("\n\n", 5s)) << agent.bytes;
    const std::string id = agent.sessionID();
    // A short answer and one long enough to go out in pieces.
    const std::string ping = R"({"id":1,"jsonrpc":"2.0","result":{}})";
    const std::string list = R"({"id":2,"jsonrpc":"2.0","result":)" + tools + "}";
    for (std::string_view body : {R"({"id":1,"method":"ping"})", R"({"id":2,"method":"tools/list"})"}) {
      auto posted = e2e::HttpCall(port_, "POST", "/messages?sessionId=" + id, auth(), body);
      ASSERT_TRUE(posted) << posted.error().message();
      ASSERT_EQ(posted->status, 202);
      ASSERT_TRUE(agent.readUntil(body.find("ping") != std::string_view::npos ? ping : list, 5s));
    }
    agent.shutdownSend();
    ASSERT_TRUE(agent.readUntil("", 5s)) << "the connection stays open";
    auto event = [&](std::string_view text) {
      const std::string bytes = std::string(text) + "\n\n";
      if (!c.chunked) return bytes;
      const std::string_view all[] = {bytes};
      return FramedChunk(all);
    };
    EXPECT_EQ(agent.bytes, c.head + event("event: endpoint\ndata: /messages?sessionId=" + id) +
                               event("event: message\ndata: " + ping) +
                               event("event: message\ndata: " + list));
    EXPECT_TRUE(log_.waitFor("MCP session closed: " + id, 5s));
  }
}

// A fault that throws what is not a std::exception, in a stream or in a posted message's handling, ends only
// that stream or message: the stream's session leaves the table, and the connection that posted the message
// serves on. The fault comes from the server's logger, as one deep in a handler would.
TEST_F(SseServed, WhateverEscapesAStreamOrAMessageIsCaught) {
  log_.setThrowOn("MCP session started: ");
  {
    AgentSocket agent(port_, false);
    agent.send("GET /sse HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(kSecret) +
               "\r\n\r\n");
    ASSERT_TRUE(agent.readUntil("\n\n", 5s)) << agent.bytes;
    const std::string id = agent.sessionID();
    EXPECT_TRUE(agent.readUntil("", 5s)) << "the failed stream stays open";
    EXPECT_TRUE(log_.waitFor("MCP session " + id + " stream failed", 5s));
    EXPECT_TRUE(log_.waitFor("MCP session closed: " + id, 5s));
    EXPECT_TRUE(sessionsEmpty());
  }
  log_.setThrowOn("");

  auto stream = e2e::SseStream::Open(port_, auth());
  ASSERT_TRUE(stream) << stream.error().message();
  const std::string post = "POST " + (*stream)->messagesPath() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                           "Authorization: Bearer " + std::string(kSecret) + "\r\n";
  struct Case {
    std::string name, tool;
  };
  const Case cases[] = {
      {"answered on the posting connection", "corvane_get_optimizer_metrics"},
      {"a call for the extension, in a task of its own", "corvane_list_tabs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(log_.mu);
      log_.lines.clear();
    }
    log_.setThrowOn(c.tool + " \u2192 extension action");
    auto conn = e2e::RawConnection::Open(port_);
    ASSERT_TRUE(conn) << conn.error().message();
    const std::string call = R"({"id":1,"method":"tools/call","params":{"name":")" + c.tool + R"("}})";
    ASSERT_TRUE((*conn)->send(post + "Content-Length: " + std::to_string(call.size()) + "\r\n\r\n" + call));
    auto accepted = (*conn)->readReply(5s);
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_EQ(accepted->status, 202);
    EXPECT_TRUE(log_.waitFor("MCP message handling failed", 5s));
    log_.setThrowOn("");
    // The same connection posts the next message, whose answer comes.
    const std::string ping = R"({"id":"next","method":"ping"})";
    ASSERT_TRUE((*conn)->send(post + "Content-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping));
    auto next = (*conn)->readReply(5s);
    ASSERT_TRUE(next) << "the posting connection ended: " << next.error().message();
    EXPECT_EQ(next->status, 202);
    std::optional<e2e::SseEvent> ev;
    while ((ev = (*stream)->nextEvent(5s)) && !base::Contains(ev->data, "\"next\"")) {}
    EXPECT_TRUE(ev) << "no answer to the next message";
  }
  EXPECT_EQ(impl().activeSessions(), 1u);
}

// Each open session is found under its own id until its stream removes it. Closing all, as the record
// stops, closes every open session's queue and leaves the sessions to their streams' ends.
TEST(SseSessionRegistry, FindsEachOpenSessionUnderItsOwnIdUntilRemoved) {
  boost::asio::io_context ioc;
  SseSessionRegistry registry;
  auto a = std::make_shared<SseSession>("0123456789abcdef0123456789abcdef", ioc.get_executor());
  auto b = std::make_shared<SseSession>("fedcba9876543210fedcba9876543210", ioc.get_executor());
  registry.add(a);
  registry.add(b);
  EXPECT_EQ(registry.count(), 2u);
  EXPECT_EQ(registry.find(a->id), a);
  EXPECT_EQ(registry.find(b->id), b);
  for (const std::string& other : {std::string(), a->id.substr(0, 31), a->id + "0", base::ToUpper(a->id)}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(registry.find(other), nullptr);
  }

  registry.remove(a->id);
  registry.remove(a->id);  // the stream's end comes once; a second removal finds nothing
  EXPECT_EQ(registry.find(a->id), nullptr);
  EXPECT_EQ(registry.find(b->id), b);
  EXPECT_EQ(registry.count(), 1u);

  registry.closeAll();
  EXPECT_TRUE(b->closed());
  EXPECT_FALSE(b->offer("after the stop")) << "a closed session took a message";
  EXPECT_FALSE(a->closed()) << "a session no longer open was closed";
  EXPECT_EQ(registry.find(b->id), b);
  EXPECT_EQ(registry.count(), 1u);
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
