#include "bridge/websocket.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "base/spare_texts.hpp"
#include "base/stop.hpp"
#include "base/time.hpp"
#include "bridge/auth.hpp"
#include "bridge/server.hpp"
#include "bridge/server_impl.hpp"
#include "e2e/support/fake_extension.hpp"
#include "e2e/support/mcp_client.hpp"
#include "support/free_port.hpp"
#include "support/portable.hpp"
#include "support/wait.hpp"

namespace corvane::bridge {

// What no message shows: the requests written and waiting for their replies, and which connection is
// current.
struct ExtensionLinkTestPeer {
  static std::size_t pendingCount(ExtensionLink& link) {
    std::lock_guard lock(link.pendingMu_);
    return link.pending_.size();
  }
  // Empty when none is; a weak reference, so that the test never holds a connection past its server.
  static std::weak_ptr<WsConn> currentConnection(ExtensionLink& link) {
    std::lock_guard lock(link.connMu_);
    return link.conn_;
  }
  // Every hello's deadline expires just as its hello is read: its handler is queued behind the read.
  static void expireHelloDeadlinesAsHellosArrive(ExtensionLink& link) {
    link.helloDeadlineMeetsReadForTest_ = true;
  }
};

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using e2e::FakeExtension;
using e2e::FakeReply;

constexpr std::string_view kSecret = "link-test-secret";

// ---- Messages, payloads and frames ----

// The request frame as a document, written by the one writer: what the frame's text must be byte for byte.
base::Json RequestDocument(std::int64_t id, std::string_view action, const base::Json& params,
                           std::int64_t timestamp) {
  return base::Json{{"action", std::string(action)},
                    {"id", id},
                    {"params", params},
                    {"signature", signPayload(kSecret, RequestPayload(id, action, params), timestamp)},
                    {"timestamp", timestamp}};
}

TEST(ExtensionMessage, DecodesOnlyWholeMessagesOfTheRightKinds) {
  struct Case {
    std::string_view name, raw;
    bool decodes;
    std::optional<std::int64_t> id;
  };
  const Case cases[] = {
      {"reply", R"({"id":5,"result":{"ok":true},"signature":"ab","timestamp":1})", true, 5},
      {"fractional id", R"({"id":5.0,"result":1})", false, {}},
      {"quoted id", R"({"id":"5","result":1})", false, {}},
      {"quoted timestamp", R"({"type":"heartbeat","timestamp":"1"})", false, {}},
      {"null id", R"({"id":null,"result":1})", true, {}},
      {"numeric type", R"({"type":1})", false, {}},
      {"not JSON", "hello there", false, {}},
      {"trailing text", R"({"id":1} x)", false, {}},
      {"array", "[1,2]", false, {}},
      {"empty object", "{}", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = DecodeExtensionMessage(c.raw);
    ASSERT_EQ(m.has_value(), c.decodes);
    if (m) {
      EXPECT_EQ(m->id, c.id);
    }
  }
}

TEST(ExtensionMessage, PayloadsKeepTheirItemOrderAndTheRawResult) {
  ExtensionMessage hello;
  hello.type = "hello";
  hello.agent = "ext<1>";
  hello.version = "2.0";
  EXPECT_EQ(HelloPayload(hello), R"({"type":"hello","agent":"ext<1>","version":"2.0"})");
  EXPECT_EQ(HeartbeatPayload(), R"({"type":"heartbeat"})");

  auto reply = DecodeExtensionMessage("{\"id\":7,\"result\": {\"b\" : 1,\n \"a\":[1, 2]}}");
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReplyPayload(7, reply->result), R"({"id":7,"result":{"b":1,"a":[1,2]}})");
  EXPECT_EQ(ReplyPayload(7, {}), R"({"id":7,"result":null})");
  auto nullResult = DecodeExtensionMessage(R"({"id":7,"result":null})");
  ASSERT_TRUE(nullResult);
  EXPECT_EQ(ReplyPayload(7, nullResult->result), R"({"id":7,"result":null})");
}

TEST(ExtensionRequestFrame, EscapesTheFrameAndSignsTheCanonicalText) {
  base::Json params = {{"text", "a<b & c>"}, {"b", 1}, {"a", {{"z", 0.1}, {"y", 5.0}}}};
  const std::int64_t ts = base::NowUnixMillis();
  auto frame = ExtensionRequestFrameText(kSecret, 9, "typeText", params, ts);
  ASSERT_TRUE(frame) << frame.error().message();
  std::string sig = signPayload(kSecret, RequestPayload(9, "typeText", params), ts);
  EXPECT_EQ(*frame, R"({"action":"typeText","id":9,"params":{"a":{"y":5,"z":0.1},"b":1,)"
                    R"("text":"a\u003cb \u0026 c\u003e"},"signature":")" +
                        sig + R"(","timestamp":)" + std::to_string(ts) + "}");
  EXPECT_EQ(RequestPayload(9, "typeText", params),
            R"({"id":9,"action":"typeText","params":{"a":{"y":5,"z":0.1},"b":1,"text":"a<b & c>"}})");
  EXPECT_TRUE(verifySignature(
      kSecret, R"({"id":9,"action":"typeText","params":{"a":{"y":5,"z":0.1},"b":1,"text":"a<b & c>"}})", sig,
      ts, ts));
  EXPECT_EQ(RequestPayload(3, "getTabs", nullptr), R"({"id":3,"action":"getTabs","params":null})");
}

// The frame's text is written without building its document: byte for byte the document's text, and the
// same payload signed, whatever the params hold.
TEST(ExtensionRequestFrame, TextIsTheDocumentsTextForEveryKindOfParams) {
  struct Case {
    const char* name;
    base::Json params;
  };
  const Case cases[] = {
      {"none", nullptr},
      {"empty object", base::Json::object()},
      {"keys out of order, nested", {{"z", {1, 2, {{"b", true}, {"a", nullptr}}}}, {"a", "x"}}},
      {"html, quotes, controls", {{"t", "<a href=\"x\">&\\\n\t\x01</a>"}}},
      {"line separators and non-ASCII", {{"t", "\u00e9\u2028\u2029\U0001F600"}}},
      {"invalid UTF-8", {{"t", std::string("ok\xff\xc3(")}}},
      {"numbers", {{"f", 0.1}, {"g", 1e21}, {"h", -0.0}, {"i", INT64_MIN}, {"u", UINT64_MAX}, {"w", 5.0}}},
      {"large text", {{"text", std::string(70000, 'q')}}},
  };
  const std::int64_t ts = 1700000000123;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto want = base::Write(RequestDocument(41, "typeText", c.params, ts));
    auto got = ExtensionRequestFrameText(kSecret, 41, "typeText", c.params, ts);
    ASSERT_TRUE(want);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, *want);
    EXPECT_EQ(RequestPayload(41, "typeText", c.params),
              signedPayloadJSON({"id", 41, "action", "typeText", "params", c.params}));
  }
  base::Json unwritable = {{"n", std::numeric_limits<double>::quiet_NaN()}};
  EXPECT_FALSE(base::Write(RequestDocument(1, "typeText", unwritable, ts)));
  EXPECT_FALSE(ExtensionRequestFrameText(kSecret, 1, "typeText", unwritable, ts));
}

TEST(ExtensionMessage, LogDescriptionNamesTheMessageNotItsContent) {
  struct Case {
    std::string_view name, raw, want;
  };
  const Case cases[] = {
      {"reply", R"({"id":12,"result":{"cookie":"sid=SECRET"}})", "reply id=12 (42 bytes)"},
      {"heartbeat", R"({"type":"heartbeat","signature":"x"})", R"(type "heartbeat" (36 bytes))"},
      {"hello with an id", R"({"type":"hello","id":3})", R"(type "hello" (23 bytes))"},
      {"undecodable", "cookie: sid=SECRET", "undecodable message (18 bytes)"},
      {"no type, no id", R"({"result":"SECRET"})", "message without type or id (19 bytes)"},
      {"odd type", "{\"type\":\"a\\nb\"}", R"(type "a\nb" (15 bytes))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DescribeExtensionMessage(DecodeExtensionMessage(c.raw), c.raw.size()), c.want);
  }
}

// With the reply's index a long text without a space is passed over: the answer stays the same wherever
// the error lies beside, between or inside long texts.
TEST(SessionCompat, RecognisesTheErrorInAnyCase) {
  const std::string shot(3 * base::kIndexedText, 'Q');
  const std::string spaced = shot + " text ";
  const std::string error = "ReferenceError: agentContextsBySession is not defined";
  struct Case {
    std::string name, raw;
    bool want;
  };
  const Case cases[] = {
      {"as sent", R"({"error":"ReferenceError: agentContextsBySession is not defined"})", true},
      {"upper case", "AGENTCONTEXTSBYSESSION IS NOT DEFINED", true},
      {"other error", R"({"error":"tab not found"})", false},
      {"cut short", "agentContextsBySession is not", false},
      {"empty", "", false},
      {"beside a long text", R"({"dataUrl":")" + shot + R"(","error":")" + error + R"("})", true},
      {"before a long text", R"({"error":")" + error + R"(","dataUrl":")" + shot + R"("})", true},
      {"between long texts", R"([")" + shot + R"(",")" + error + R"(",")" + shot + R"("])", true},
      {"inside a long text", R"({"error":")" + shot + error + shot + R"("})", true},
      {"in a long key", R"({")" + shot + error + R"(":1})", true},
      {"right after a long key", R"({")" + shot + R"(":")" + error + R"("})", true},
      {"only long texts", R"({"a":")" + shot + R"(","b":")" + spaced + R"("})", false},
      {"in long text, escaped", R"({"e":")" + shot + R"(\n)" + error + R"("})", true},
      {"its words apart in long texts",
       R"([")" + shot + R"(agentContextsBySession",")" + shot + R"( is not defined"])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtensionLink::containsSessionCompatError(c.raw), c.want);
    base::TextIndex index;
    if (!base::IndexJSON(c.raw, index)) continue;
    EXPECT_EQ(ExtensionLink::containsSessionCompatError(c.raw, &index), c.want);
  }
}

// ---- Signal and queue ----

TEST(WakeSignal, OneFireWakesAHundredWaitersOnOneThread) {
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  WakeSignal signal(ioc.get_executor());
  std::vector<std::future<bool>> waits;
  for (int i = 0; i < 100; ++i) {
    waits.push_back(
        asio::co_spawn(ioc, signal.waitUntil(std::chrono::steady_clock::now() + 20s), asio::use_future));
  }
  EXPECT_EQ(waits.front().wait_for(50ms), std::future_status::timeout);
  signal.fire();
  signal.fire();
  for (auto& w : waits) {
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(w.get());
  }
  // Already fired: returns at once; an unfired one runs into its deadline.
  EXPECT_TRUE(
      asio::co_spawn(ioc, signal.waitUntil(std::chrono::steady_clock::now() + 20s), asio::use_future).get());
  WakeSignal other(ioc.get_executor());
  EXPECT_FALSE(
      asio::co_spawn(ioc, other.waitUntil(std::chrono::steady_clock::now() + 20ms), asio::use_future).get());
  work.reset();
  runner.join();
}

std::optional<std::string> RawOf(const std::optional<ExtensionReply>& reply) {
  if (!reply) return std::nullopt;
  return reply->raw;
}

// Runs the context until the wait has ended: the deadlines' timer stays armed after a wait is taken off.
std::optional<std::string> RunUntilDone(asio::io_context& ioc,
                                        std::future<std::optional<ExtensionReply>>& f) {
  while (f.wait_for(0s) != std::future_status::ready) ioc.run_one();
  return RawOf(f.get());
}

TEST(ReplyQueue, HoldsOneReplyAndTimesOut) {
  asio::io_context ioc;
  ReplyDeadlines deadlines(ioc.get_executor());
  auto queue = std::make_shared<ReplyQueue>(ioc.get_executor());
  EXPECT_TRUE(queue->put({"first"}));
  EXPECT_FALSE(queue->put({"second"}));
  auto got = asio::co_spawn(ioc, ReplyQueue::waitFor(queue, deadlines, 1s), asio::use_future);
  EXPECT_EQ(RunUntilDone(ioc, got), std::optional<std::string>("first"));
  auto none = asio::co_spawn(ioc, ReplyQueue::waitFor(queue, deadlines, 20ms), asio::use_future);
  EXPECT_EQ(RunUntilDone(ioc, none), std::nullopt);
}

TEST(ReplyQueue, AbandonWakesTheWaiterButKeepsAReplyAlreadyThere) {
  asio::io_context ioc;
  ReplyDeadlines deadlines(ioc.get_executor());
  auto empty = std::make_shared<ReplyQueue>(ioc.get_executor());
  bool abandoned = false;
  auto none = asio::co_spawn(ioc, ReplyQueue::waitFor(empty, deadlines, 20s, &abandoned), asio::use_future);
  ioc.poll();
  empty->abandon();
  EXPECT_EQ(RunUntilDone(ioc, none), std::nullopt);
  EXPECT_TRUE(abandoned);

  auto answered = std::make_shared<ReplyQueue>(ioc.get_executor());
  ASSERT_TRUE(answered->put({"reply"}));
  answered->abandon();
  abandoned = false;
  auto got = asio::co_spawn(ioc, ReplyQueue::waitFor(answered, deadlines, 1s, &abandoned), asio::use_future);
  EXPECT_EQ(RunUntilDone(ioc, got), std::optional<std::string>("reply"));
  EXPECT_FALSE(abandoned);
}

// Reply waits timed by the one timer of the deadlines: each expired wait ends no earlier than its own
// deadline, a short wait filed after long ones moves the timer earlier, and a wait whose reply came is taken
// off, so its queue is never expired afterwards.
TEST(ReplyDeadlines, EachWaitEndsAtItsOwnDeadlineAndAnAnsweredOneNever) {
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  ReplyDeadlines deadlines(ioc.get_executor());
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    bool answered;
  };
  const Case cases[] = {
      {"long, answered at once", 3s, true},
      {"long", 3s, false},
      {"short, filed after the long ones", 50ms, false},
  };
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<ReplyQueue>> queues;
  std::vector<std::future<std::optional<ExtensionReply>>> waits;
  for (const auto& c : cases) {
    queues.push_back(std::make_shared<ReplyQueue>(ioc.get_executor()));
    waits.push_back(
        asio::co_spawn(ioc, ReplyQueue::waitFor(queues.back(), deadlines, c.timeout), asio::use_future));
  }
  ASSERT_TRUE(queues[0]->put({"reply"}));
  for (std::size_t i : {std::size_t{2}, std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(cases[i].name);
    auto got = RawOf(waits[i].get());
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (cases[i].answered) {
      EXPECT_EQ(got, std::optional<std::string>("reply"));
      continue;
    }
    EXPECT_EQ(got, std::nullopt);
    EXPECT_GE(elapsed, cases[i].timeout) << "expired before its deadline";
    if (i == 2) {
      EXPECT_LT(elapsed, cases[1].timeout) << "the short wait waited for the long ones' deadline";
    }
  }
  EXPECT_TRUE(queues[0]->put({"again"})) << "the answered wait's queue was expired after its reply";
  work.reset();
  runner.join();
}

// ---- The link in a running server ----

using corvane::test::FreePort;

// Keeps every log line and lets a test wait for one.
class LogCapture {
 public:
  static void Sink(void* ctx, std::string_view line) {
    auto* self = static_cast<LogCapture*>(ctx);
    std::lock_guard lock(self->mu_);
    self->lines_.emplace_back(line);
    self->cv_.notify_all();
  }
  std::size_t count(std::string_view part) {
    std::lock_guard lock(mu_);
    return countLocked(part);
  }
  bool waitCount(std::string_view part, std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return countLocked(part) >= n; });
  }
  std::string all() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

 private:
  std::size_t countLocked(std::string_view part) {
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class LinkTest : public ::testing::Test {
 protected:
  // Every case's waits, short; a case lengthens or shortens the one it is about and passes them to
  // startServer().
  static LinkTimeouts Short() {
    LinkTimeouts t;
    t.connect = 5s;
    t.reply = 2s;
    t.drain = 2s;
    return t;
  }
  void startServer(const LinkTimeouts& timeouts = Short()) {
    wsPort_ = FreePort();
    server_ = Server::New(wsPort_, FreePort(), std::string(kSecret), logger_, {.link = timeouts});
    runner_ = std::thread([this] { result_ = server_->Start(stop_); });
  }
  void TearDown() override {
    if (!runner_.joinable()) return;
    stop_.cancel();
    runner_.join();
    EXPECT_TRUE(result_) << result_.error().message();
  }

  ExtensionLink& link() { return server_->impl().link; }
  std::weak_ptr<WsConn> current() { return ExtensionLinkTestPeer::currentConnection(link()); }
  // The same connection, or both none; one that has ended is never the same as a newer one.
  static bool same(const std::weak_ptr<WsConn>& a, const std::weak_ptr<WsConn>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
  }
  asio::io_context& ioc() { return server_->impl().ioc; }
  // The reply's whole text.
  std::future<base::Result<std::string>> send(std::string action, base::Json params) {
    return asio::co_spawn(ioc(), rawOf(link().sendToExtension(std::move(action), std::move(params))),
                          asio::use_future);
  }
  static asio::awaitable<base::Result<std::string>> rawOf(
      asio::awaitable<base::Result<ExtensionReply>> call) {
    auto reply = co_await std::move(call);
    if (!reply) co_return std::unexpected(reply.error());
    co_return std::move(reply->raw);
  }
  // Connects a fake with a good hello and waits until the server has made it current.
  void attach(FakeExtension& ext) {
    std::size_t before = logs_.count("extension authenticated");
    const auto previous = current();
    ASSERT_TRUE(ext.connectWithHello(wsPort_));
    ASSERT_TRUE(logs_.waitCount("extension authenticated", before + 1));
    // The line comes just before the connection is registered; wait for that too.
    ASSERT_TRUE(test::WaitUntil([&] { return !current().expired() && !same(current(), previous); }));
  }
  static base::Result<std::string> get(std::future<base::Result<std::string>>& f,
                                       std::chrono::milliseconds t = 10s) {
    if (f.wait_for(t) != std::future_status::ready) return base::Fail("test: no answer in time");
    return f.get();
  }
  std::size_t pendingCount() { return ExtensionLinkTestPeer::pendingCount(link()); }

  LogCapture logs_;
  base::Logger logger_{&LogCapture::Sink, &logs_};
  std::uint16_t wsPort_ = 0;
  std::shared_ptr<Server> server_;
  base::StopContext stop_;
  base::Status result_;
  std::thread runner_;
};

// The result the fake gives is the request's own "tag", so each caller can tell its reply.
FakeExtension::Script EchoTag(std::string slowTag, std::chrono::milliseconds delay) {
  return [slowTag, delay](const e2e::ReceivedRequest& r) {
    std::string tag = r.params.is_object() ? r.params.value("tag", std::string()) : std::string();
    FakeReply reply = FakeReply::Result(R"({"tag":")" + tag + "\"}");
    if (tag == slowTag) reply.delay = delay;
    return reply;
  };
}

TEST_F(LinkTest, APeerWithoutAHelloIsClosedInTime) {
  auto timeouts = Short();
  timeouts.hello = 300ms;
  startServer(timeouts);
  FakeExtension silent{std::string(kSecret)};
  // Taken before the connection exists: the server's wait starts later, however slow the machine.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(silent.connect(wsPort_));
  auto closed = silent.waitClosed(5s);
  ASSERT_TRUE(closed) << "still open";
  EXPECT_GE(std::chrono::steady_clock::now() - start, timeouts.hello);
  EXPECT_EQ(closed->code, 1001) << closed->error;
  EXPECT_EQ(closed->reason, "server shutting down");
  EXPECT_TRUE(logs_.waitCount("extension auth: failed to read first message: ", 1)) << logs_.all();

  // One that says hello in time is admitted as always.
  FakeExtension prompt{std::string(kSecret)};
  attach(prompt);
}

// A deadline that expired as the hello came has its handler queued already, which no cancel recalls: it
// must leave the link that the verified hello opened.
TEST_F(LinkTest, AHelloReadAsItsDeadlineExpiresKeepsItsLink) {
  startServer();
  ExtensionLinkTestPeer::expireHelloDeadlinesAsHellosArrive(link());
  FakeExtension ext{std::string(kSecret)};
  attach(ext);
  const auto attached = current();
  for (std::string tag : {"first", "second"}) {
    SCOPED_TRACE(tag);
    ext.setScript(EchoTag("", 0ms));
    auto f = send("getTabs", {{"tag", tag}});
    auto r = get(f);
    ASSERT_TRUE(r) << r.error().message() << "\n" << logs_.all();
    EXPECT_NE(r->find(R"("result":{"tag":")" + tag + "\"}"), std::string::npos) << *r;
  }
  EXPECT_TRUE(ext.isOpen());
  EXPECT_TRUE(same(current(), attached));
  EXPECT_EQ(logs_.count("extension disconnected"), 0u) << logs_.all();
}

// Connections that have not said a verified hello are held up to a limit: one more closes the oldest of
// them. A link whose hello was verified is not one of them.
TEST_F(LinkTest, OneConnectionPastTheLimitWithoutAHelloClosesTheOldest) {
  auto timeouts = Short();
  timeouts.hello = 60s;  // no hello deadline ends a connection here
  startServer(timeouts);
  FakeExtension ext{std::string(kSecret)};
  attach(ext);
  constexpr std::size_t kHeld = 64;
  std::vector<std::unique_ptr<FakeExtension>> waiting;
  for (std::size_t i = 0; i <= kHeld; ++i) {
    waiting.push_back(std::make_unique<FakeExtension>(std::string(kSecret)));
    ASSERT_TRUE(waiting.back()->connect(wsPort_)) << i;
  }
  ASSERT_TRUE(waiting.front()->waitClosed(5s)) << "the oldest is still open";
  // The next oldest was kept: its hello still admits it.
  ASSERT_TRUE(waiting[1]->sendHello());
  ASSERT_TRUE(logs_.waitCount("extension authenticated", 2)) << logs_.all();
  EXPECT_TRUE(ext.isOpen());
  for (std::size_t i = 2; i <= kHeld; ++i) EXPECT_TRUE(waiting[i]->isOpen()) << i;
}

TEST_F(LinkTest, RequestsInFlightEachGetTheirOwnReply) {
  startServer();
  FakeExtension ext{std::string(kSecret)};
  attach(ext);
  ext.setScript(EchoTag("first", 400ms));
  auto first = send("getTabs", {{"tag", "first"}});
  ASSERT_TRUE(ext.waitForRequests(1));
  auto second = send("getTabs", {{"tag", "second"}});

  auto b = get(second);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout) << "the slow reply came first";
  auto a = get(first);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_NE(a->find(R"("result":{"tag":"first"})"), std::string::npos) << *a;
  EXPECT_NE(b->find(R"("result":{"tag":"second"})"), std::string::npos) << *b;
  EXPECT_NE(a->find(R"("signature":)"), std::string::npos) << "the whole reply is handed on";

  auto reqs = ext.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].id, 2) << "the first request after start";
  EXPECT_EQ(reqs[1].id, 3);
  EXPECT_TRUE(reqs[0].signatureValid);
  EXPECT_TRUE(reqs[1].signatureValid);
  EXPECT_EQ(pendingCount(), 0u);
}

// A large reply is read into room that an earlier one left behind, and comes out whole: the bytes the read
// had before it moved into that room are kept.
TEST_F(LinkTest, ALargeReplyIsReadIntoTheRoomAnEarlierOneLeft) {
  for (std::size_t i = 0; i < base::kSpareTextsKept; ++i) base::TakeSpareText(0);
  auto timeouts = Short();
  timeouts.reply = 60s;  // signed, verified and decoded whole in a sanitizer build
  startServer(timeouts);
  FakeExtension ext{std::string(kSecret)};
  attach(ext);
  std::string image;
  for (std::size_t i = 0; image.size() < 2 * base::kSpareTextMin; ++i) image += "iVBO+/w="[i % 8];
  const std::string result = R"({"success":true,"dataUrl":"data:image/png;base64,)" + image + R"("})";
  ext.onAction("screenshot", FakeReply::Result(result));
  auto first = send("screenshot", base::Json::object());
  auto a = get(first, 60s);
  ASSERT_TRUE(a) << a.error().message() << logs_.all();
  const char* room = a->data();
  base::KeepSpareText(std::move(*a));

  auto second = send("screenshot", base::Json::object());
  auto b = get(second, 60s);
  ASSERT_TRUE(b) << b.error().message() << logs_.all();
  EXPECT_EQ(b->data(), room) << "read into new room";
  EXPECT_TRUE(b->starts_with(R"({"id":)")) << b->substr(0, 80);
  EXPECT_NE(b->find(R"(,"result":)" + result + R"(,"signature":")"), std::string::npos) << "not whole";
}

TEST_F(LinkTest, ManyConcurrentCallersSendWholeFrames) {
  // The fake answers one request after another, each verified and decoded whole: in a sanitizer build on a
  // loaded machine the last of 200 waits long.
  auto timeouts = Short();
  timeouts.reply = 60s;
  startServer(timeouts);
  FakeExtension ext{std::string(kSecret)};
  attach(ext);
  ext.setScript(EchoTag("", 0ms));
  const std::string bulk(64 * 1024, 'x');
  std::vector<std::future<base::Result<std::string>>> calls;
  for (int i = 0; i < 200; ++i)
    calls.push_back(send("typeText", {{"tag", std::to_string(i)}, {"text", bulk}}));
  for (int i = 0; i < 200; ++i) {
    auto r = get(calls[i], 60s);
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    EXPECT_NE(r->find(R"({"tag":")" + std::to_string(i) + "\"}"), std::string::npos) << i;
  }
  auto reqs = ext.requests();
  ASSERT_EQ(reqs.size(), 200u);
  for (const auto& r : reqs) EXPECT_TRUE(r.signatureValid) << r.id;
}

TEST_F(LinkTest, UnmatchedRepliesLeaveTheRequestToTimeOut) {
  auto timeouts = Short();
  timeouts.reply = 1s;
  startServer(timeouts);
  struct Case {
    std::string name;
    FakeReply reply;
    std::string wantLog;  // empty: no line but the received one
  };
  FakeReply fractional, quoted, badSig, late;
  fractional.idForm = FakeReply::IdForm::Fractional;
  quoted.idForm = FakeReply::IdForm::Quoted;
  badSig.badSignature = true;
  late.delay = 1500ms;
  const Case cases[] = {
      {"fractional id", fractional, "extension message received: undecodable message"},
      {"quoted id", quoted, "extension message received: undecodable message"},
      {"bad signature", badSig, "extension response signature verification failed for id="},
      {"after the time-out", late, ""},
  };
  FakeExtension ext{std::string(kSecret)};
  attach(ext);
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ext.onAction("probe", c.reply);
    std::size_t logged = c.wantLog.empty() ? 0 : logs_.count(c.wantLog);
    auto start = std::chrono::steady_clock::now();
    auto call = send("probe", {});
    auto r = get(call);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "extension command timeout after 1s");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(pendingCount(), 0u);
    ASSERT_TRUE(ext.waitForRequests(++seen));
    if (!c.wantLog.empty()) {
      EXPECT_TRUE(logs_.waitCount(c.wantLog, logged + 1));
    } else {
      // The late reply is verified and dropped without a word.
      std::size_t received = logs_.count("extension message received: reply id=");
      EXPECT_TRUE(logs_.waitCount("extension message received: reply id=", received + 1, 3s));
      EXPECT_EQ(logs_.count("verification failed"), 1u) << "only the bad-signature case's line";
    }
  }
  // The link is still up and answers.
  ext.onAction("probe", FakeReply::Result(R"({"ok":1})"));
  auto call = send("probe", {});
  auto r = get(call);
  ASSERT_TRUE(r) << r.error().message();
}

TEST_F(LinkTest, RequestWaitsForTheFirstExtensionThatAuthenticates) {
  auto timeouts = Short();
  timeouts.connect = 20s;
  startServer(timeouts);
  auto start = std::chrono::steady_clock::now();
  auto call = send("getTabs", {{"tag", "early"}});
  EXPECT_EQ(call.wait_for(300ms), std::future_status::timeout);
  FakeExtension ext{std::string(kSecret)};
  ext.setScript(EchoTag("", 0ms));
  ASSERT_TRUE(ext.connectWithHello(wsPort_));
  auto r = get(call);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->find(R"({"tag":"early"})"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(LinkTest, NoAuthenticatedExtensionMeansNotConnected) {
  auto timeouts = Short();
  timeouts.connect = 1500ms;
  startServer(timeouts);
  auto start = std::chrono::steady_clock::now();
  auto call = send("getTabs", {});
  // A hello signed with another secret does not count as a connection.
  FakeExtension intruder{"another-secret"};
  ASSERT_TRUE(intruder.connectWithHello(wsPort_));
  auto closed = intruder.waitClosed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1001);
  EXPECT_EQ(closed->reason, "server shutting down");
  EXPECT_FALSE(link().extensionConnected());

  auto r = get(call);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "extension not connected");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_TRUE(intruder.requests().empty());
  EXPECT_EQ(logs_.count("extension auth failed: invalid signature"), 1u);
}

TEST_F(LinkTest, NewerExtensionTakesOverWhileTheOlderStillDelivers) {
  startServer();
  FakeExtension older{std::string(kSecret)}, newer{std::string(kSecret)};
  older.setScript(EchoTag("one", 800ms));
  newer.setScript(EchoTag("", 0ms));
  attach(older);
  auto one = send("getTabs", {{"tag", "one"}});
  ASSERT_TRUE(older.waitForRequests(1));
  attach(newer);
  const auto newerConnection = current();
  auto two = send("getTabs", {{"tag", "two"}});
  auto b = get(two);
  ASSERT_TRUE(b) << b.error().message();
  auto a = get(one);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_NE(a->find(R"({"tag":"one"})"), std::string::npos);
  EXPECT_EQ(older.requests().size(), 1u);
  EXPECT_EQ(newer.requests().size(), 1u);

  // The older one ending must not take the newer one down with it.
  older.close();
  ASSERT_TRUE(logs_.waitCount("extension disconnected", 1));
  EXPECT_TRUE(link().extensionConnected());
  EXPECT_TRUE(same(current(), newerConnection));
  auto three = send("getTabs", {{"tag", "three"}});
  auto c = get(three);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(newer.requests().size(), 2u);

  newer.close();
  ASSERT_TRUE(logs_.waitCount("extension disconnected", 2));
  EXPECT_FALSE(link().extensionConnected());
  EXPECT_TRUE(same(current(), {}));
}

TEST_F(LinkTest, SessionCompatErrorResendsOnceWithoutTheSessionID) {
  startServer();
  struct Case {
    std::string name;
    base::Json params;
    std::size_t wantRequests;
    std::string wantInReply;
  };
  const Case cases[] = {
      {"with a session id", {{"sessionId", "s1"}, {"tabId", 4}}, 2, R"("result":{"tabId":4})"},
      {"without one", {{"compat", true}, {"tabId", 4}}, 1, "agentContextsBySession"},
  };
  FakeExtension ext{std::string(kSecret)};
  attach(ext);
  // Answers with the compatibility error while a session id (or "compat") is there, else with the
  // parameters.
  ext.setScript([](const e2e::ReceivedRequest& r) {
    if (r.params.contains("sessionId") || r.params.contains("compat")) return FakeReply::SessionCompatError();
    return FakeReply::Result(*base::Write(r.params));
  });
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = asio::co_spawn(ioc(), rawOf(link().sendToExtensionWithSessionCompat("getTabs", c.params)),
                            asio::use_future);
    auto r = get(f);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_NE(r->find(c.wantInReply), std::string::npos) << *r;
    seen += c.wantRequests;
    ASSERT_TRUE(ext.waitForRequests(seen));
    auto reqs = ext.requests();
    ASSERT_EQ(reqs.size(), seen);
    EXPECT_FALSE(reqs.back().params.contains("sessionId"));
    EXPECT_EQ(reqs.back().params["tabId"], 4);
  }
}

TEST_F(LinkTest, IgnoredMessagesAreLoggedByKindAndKeepTheLink) {
  startServer();
  FakeExtension ext{std::string(kSecret)};
  attach(ext);
  const std::string messages[] = {
      "not json at all",
      R"({"type":"status","note":"no id"})",
      R"({"agent":"a","signature":"00","timestamp":1,"type":"hello","version":"v"})",
      R"({"id":999,"result":{"cookie":"sid=TOPSECRET"},"signature":"00","timestamp":1})",
  };
  for (const auto& m : messages) ASSERT_TRUE(ext.sendText(m));
  ASSERT_TRUE(ext.sendHeartbeat(true));
  ASSERT_TRUE(logs_.waitCount("extension message received: ", 5));
  EXPECT_EQ(logs_.all().find("TOPSECRET"), std::string::npos) << "message content reached the log";
  EXPECT_EQ(logs_.count("extension message received: undecodable message (15 bytes)"), 1u);
  EXPECT_EQ(logs_.count("extension message received: reply id=999"), 1u);

  ext.onAction("probe", FakeReply::Result("true"));
  auto call = send("probe", nullptr);
  auto r = get(call);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(ext.waitForRequests(1));
  EXPECT_TRUE(ext.requests()[0].params.is_null());
  EXPECT_TRUE(ext.isOpen());
}

TEST_F(LinkTest, UnwritableRequestFailsAndLeavesNothingPending) {
  startServer();
  FakeExtension ext{std::string(kSecret)};
  attach(ext);
  auto call = send("typeText", {{"n", std::numeric_limits<double>::quiet_NaN()}});
  auto r = get(call);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("write to extension: ")) << r.error().message();
  EXPECT_EQ(pendingCount(), 0u);
  EXPECT_TRUE(ext.requests().empty());
}

// A frame's write limit ends with its write: a link with nothing to write stays up past the limit. Here the
// second reply is held for several limits after its frame went out, so a limit still counting after the
// write would cut the link before the reply comes.
TEST_F(LinkTest, ALinkIdlePastItsWriteLimitStaysUp) {
  auto timeouts = Short();
  timeouts.write = 500ms;
  timeouts.reply = 30s;
  startServer(timeouts);
  FakeExtension ext{std::string(kSecret)};
  attach(ext);
  ext.setScript(EchoTag("held", 4 * timeouts.write));
  for (std::string tag : {"answered", "held", "after"}) {
    SCOPED_TRACE(tag);
    auto call = send("getTabs", {{"tag", tag}});
    auto r = get(call, 30s);
    ASSERT_TRUE(r) << r.error().message() << "\n" << logs_.all();
    EXPECT_NE(r->find(R"("result":{"tag":")" + tag + "\"}"), std::string::npos) << *r;
  }
  EXPECT_TRUE(ext.isOpen());
  EXPECT_TRUE(link().extensionConnected());
  EXPECT_EQ(logs_.count("extension disconnected"), 0u) << logs_.all();
}

// A peer that stops reading holds a frame: past the write limit, counted from the start of the frame held
// (not of an earlier one), its socket is dropped, and what waits on the link fails at once.
TEST_F(LinkTest, FrameNotTakenWithinTheWriteLimitEndsTheLink) {
  if (test::UnderWine())
    GTEST_SKIP() << "wine takes a whole frame into its own buffers however little the peer reads: a write "
                    "never waits there";
  auto timeouts = Short();
  timeouts.write = 1500ms;
  // Building and signing the 12 MiB frame takes seconds of CPU in a sanitizer build on a loaded machine,
  // and all of it comes before the frame's own limit starts: the bounds below leave room for it. The
  // replies never come, so the small call's wait must outlast them for it to learn of the cut.
  timeouts.reply = 60s;
  startServer(timeouts);
  // The server listens once its thread has started it.
  base::Result<std::unique_ptr<e2e::RawConnection>> raw = base::Fail("not connected");
  ASSERT_TRUE(test::WaitUntil([&] {
    raw = e2e::RawConnection::Open(wsPort_, 1s);
    return raw.has_value();
  })) << raw.error().message();
  ASSERT_TRUE(
      (*raw)->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  auto upgraded = (*raw)->readReply(5s);
  ASSERT_TRUE(upgraded) << upgraded.error().message();
  ASSERT_EQ(upgraded->status, 101);
  ASSERT_TRUE((*raw)->sendTextFrame(FakeExtension::HelloText(kSecret, {})));
  ASSERT_TRUE(logs_.waitCount("extension authenticated", 1));
  ASSERT_TRUE(test::WaitUntil([&] { return link().extensionConnected(); }));

  // A small frame goes out at once; the large one starts later, fills what the peer leaves unread, and is
  // still being written when the small one's limit would have run out. The time between the two frames is
  // what this case is about, so it is a time, not a state: the larger it is, the earlier a limit counted
  // from the small frame would cut. However long a loaded machine makes it, the large frame's own limit
  // starts after `started`, so the bound below holds.
  auto small = send("probe", {{"n", 1}});
  std::this_thread::sleep_for(300ms);
  const auto started = std::chrono::steady_clock::now();
  auto large = send("probe", {{"blob", std::string(12u << 20, 'x')}});
  auto r = get(large, 40s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("write to extension: ")) << r.error().message();
  EXPECT_GE(took, 1450ms) << "cut at the earlier frame's limit";
  // What waited on the link learns at once that it is gone.
  auto first = get(small, 5s);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "extension disconnected before replying");
  EXPECT_TRUE((*raw)->waitClosed(5s));
  EXPECT_EQ(pendingCount(), 0u);
}

}  // namespace
}  // namespace corvane::bridge
