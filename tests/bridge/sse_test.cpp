#include "bridge/sse.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
#include "bridge/jsonrpc.hpp"
#include "bridge/server_impl.hpp"
#include "bridge/tools.hpp"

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
