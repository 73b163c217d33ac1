// MCP over HTTP with Server-Sent Events on the real binary: the stream, the posted messages and
// their answers, every refusal of "/sse" and "/messages", the message rate limit and the sessions'
// separation.
#include <gtest/gtest.h>

#include <re2/re2.h>
#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "base/json.hpp"
#include "e2e/support/core.hpp"
#include "e2e/support/fake_extension.hpp"
#include "e2e/support/mcp_client.hpp"
#include "e2e/support/process.hpp"
#include "support/wait.hpp"

namespace corvane::e2e {
namespace {

// The bearer token the core is started with and every admitted request sends.
constexpr char kSecret[] = "sse-e2e-secret";

class McpSse : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty readyLine, readiness is taken from the listening line and from the port
    // itself, as below.
    auto started = StartCore(home, {.secret = kSecret, .readyLine = ""});
    ASSERT_TRUE(started) << started.error().message();
    core = std::move(started->proc);
    ws = started->wsPort;
    port = started->httpPort;
    // The line must name the same port that StartCore reported.
    ASSERT_TRUE(core->WaitForStderr("MCP HTTP SSE server listening on 127.0.0.1:" + std::to_string(port)))
        << core->Stderr();
    // The line comes just before the listener opens.
    ASSERT_TRUE(WaitForHttpPort(port)) << "the HTTP port never opened";
  }
  void TearDown() override {
    if (core && !core->Exited()) {
      core->Interrupt();
      EXPECT_EQ(core->Wait(), 0) << core->Stderr();
    }
  }

  static HeaderList auth() { return {{"Authorization", std::string("Bearer ") + kSecret}}; }

  // Returns nullptr after recording a non-fatal failure, so each caller asserts on the pointer
  // before using it.
  std::unique_ptr<SseStream> open() {
    auto s = SseStream::Open(port, auth());
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  // On a transport failure the failure is recorded and a default HttpReply is returned, so the
  // test can carry on to its next check.
  HttpReply post(const SseStream& s, std::string_view body) {
    auto r = HttpCall(port, "POST", s.messagesPath(), auth(), body);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : HttpReply{};
  }

  // -1 stands for any failure to read the health answer, which no real count can equal.
  int activeSessions() {
    auto r = HttpCall(port, "GET", "/", {});
    if (!r) return -1;
    auto health = base::ParseJSON(r->body);
    return health ? health->value("activeSessions", -1) : -1;
  }

  TempDir home;
  int ws = 0, port = 0;
  std::unique_ptr<Process> core;
};

TEST_F(McpSse, StreamBeginsWithTheEndpointEvent) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->head().header("Content-Type"), "text/event-stream");
  EXPECT_EQ(s->head().header("Cache-Control"), "no-cache");
  EXPECT_EQ(s->head().header("Connection"), "keep-alive");
  EXPECT_FALSE(s->head().header("Access-Control-Allow-Origin")) << "no Origin was sent";
  // The session id is 32 lower-case hex digits.
  EXPECT_TRUE(RE2::FullMatch(s->sessionID(), "[0-9a-f]{32}")) << s->sessionID();
  // The stream's first bytes are exactly one endpoint event, whose data is the messages path
  // carrying this session's id.
  EXPECT_EQ(s->bytes(), "event: endpoint\ndata: /messages?sessionId=" + s->sessionID() + "\n\n");
  EXPECT_TRUE(core->WaitForStderr("MCP session started: " + s->sessionID()));
  EXPECT_EQ(activeSessions(), 1);

  // A local origin is echoed on the stream.
  auto local = SseStream::Open(
      port, {{"Authorization", std::string("Bearer ") + kSecret}, {"Origin", "http://localhost:3000"}});
  ASSERT_TRUE(local) << local.error().message();
  // A local origin is echoed itself, together with three more CORS headers.
  EXPECT_EQ((*local)->head().header("Access-Control-Allow-Origin"), "http://localhost:3000");
  EXPECT_EQ((*local)->head().header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ((*local)->head().header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  EXPECT_EQ((*local)->head().header("Vary"), "Origin");
}

TEST_F(McpSse, MessagesAndAnswers) {
  // The common tail of an initialize answer. Each case puts "{" and its id in front, since "id" is
  // the first key in sorted order.
  const std::string init =
      R"("jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
      R"("serverInfo":{"name":"corvane-core","version":"3.1.0"}}})";
  struct Case {
    std::string name, body, want;  // want: the one message event, or empty for none
  };
  const std::vector<Case> cases = {
      {"initialize", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", R"({"id":1,)" + init},
      {"initialize without id", R"({"jsonrpc":"2.0","method":"initialize"})", R"({"id":null,)" + init},
      {"string id, no jsonrpc", R"({"id":"x<y","method":"ping"})",
       R"({"id":"x\u003cy","jsonrpc":"2.0","result":{}})"},
      {"jsonrpc not 2.0, keys in another case", R"({"JSONRPC":"1.0","ID":2,"METHOD":"ping"})",
       R"({"id":2,"jsonrpc":"2.0","result":{}})"},
      {"integer id above 2^53", R"({"id":9007199254740993,"method":"ping"})",
       R"({"id":9007199254740992,"jsonrpc":"2.0","result":{}})"},
      {"unknown tool", R"({"id":3,"method":"tools/call","params":{"name":"corvane_nope"}})",
       R"({"error":{"code":-32602,"message":"Unknown tool: corvane_nope"},"id":3,"jsonrpc":"2.0"})"},
      {"text after the message is not looked at", R"({"id":4,"method":"x"} trailing)",
       R"({"error":{"code":-32601,"message":"Method not found: x"},"id":4,"jsonrpc":"2.0"})"},
      {"numbers too small for a double read as 0", R"({"id":1e-400,"method":"ping","params":{"n":-1e-400}})",
       R"({"id":0,"jsonrpc":"2.0","result":{}})"},
      {"ping", R"({"jsonrpc":"2.0","id":6,"method":"ping"})", R"({"id":6,"jsonrpc":"2.0","result":{}})"},
      {"a method that is not served", R"({"id":7,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"Method not found: resources/list"},"id":7,"jsonrpc":"2.0"})"},
      {"ping without id", R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {"id null", R"({"id":null,"method":"ping"})", ""},
      {"notifications/initialized", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {"notification with an id", R"({"id":5,"method":"notifications/cancelled"})", ""},
  };
  auto s = open();
  ASSERT_TRUE(s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every post is accepted with 202 and an empty body; any answer comes only on the stream.
    HttpReply r = post(*s, c.body);
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.body, "");
    // A ping with its own id marks where the case's answers end.
    ASSERT_EQ(post(*s, R"({"id":"mark","method":"ping"})").status, 202);
    const std::string mark = R"({"id":"mark","jsonrpc":"2.0","result":{}})";
    std::vector<std::string> got;
    // Reads two events when an answer is expected, the case's and the mark's, and one otherwise.
    // The order is not assumed, so the mark is found and removed wherever it sits.
    for (std::size_t i = 0; i < (c.want.empty() ? 1u : 2u); ++i) {
      auto ev = s->nextEvent();
      ASSERT_TRUE(ev);
      EXPECT_EQ(ev->event, "message");
      got.push_back(ev->data);
    }
    auto at = std::find(got.begin(), got.end(), mark);
    ASSERT_NE(at, got.end());
    got.erase(at);
    if (c.want.empty()) {
      // Answers of one session may overtake each other; give a stray answer a moment to show.
      EXPECT_FALSE(s->nextEvent(std::chrono::milliseconds(200)));
    } else {
      EXPECT_EQ(got, std::vector<std::string>{c.want});
    }
  }
}

// A ping is answered with the empty result, which the product's own check of a live ping finds good.
TEST_F(McpSse, PingReplyPassesTheProductsOwnCheck) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_EQ(post(*s, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 202);
  auto ev = s->nextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->data, R"({"id":1,"jsonrpc":"2.0","result":{}})");
  // The exact bytes sent on the stream are posted back, so the product's own ping check judges
  // what a client would receive.
  auto judged = HttpCall(port, "POST", "/api/mcp/validate-ping", {}, ev->data);
  ASSERT_TRUE(judged) << judged.error().message();
  EXPECT_EQ(judged->status, 200);
  EXPECT_EQ(judged->body, "{\"valid\":true}\n");
}

TEST_F(McpSse, ToolsListHasTheCatalogue) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_EQ(post(*s, R"({"method":"tools/list"})").status, 202);
  auto ev = s->nextEvent();
  ASSERT_TRUE(ev);
  auto msg = base::ParseJSON(ev->data);
  ASSERT_TRUE(msg) << ev->data;
  // The request had no id, so the answer's id is null.
  EXPECT_TRUE((*msg)["id"].is_null());
  const auto& tools = (*msg)["result"]["tools"];
  ASSERT_EQ(tools.size(), 29u);
  // The tool-names route gives the expected order; each catalogue entry must match the name at the
  // same index.
  auto names = HttpCall(port, "POST", "/api/mcp/tool-names", {}, "{}");
  ASSERT_TRUE(names);
  auto want = base::ParseJSON(names->body);
  ASSERT_TRUE(want);
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i]["name"], (*want)[i]);
    EXPECT_EQ(tools[i]["inputSchema"]["type"], "object");
  }
  // Keys of every tool object in ascending order.
  EXPECT_TRUE(
      RE2::PartialMatch(ev->data, R"(^\{"id":null,"jsonrpc":"2.0","result":\{"tools":\[\{"description":)"));
}

TEST_F(McpSse, Refusals) {
  auto s = open();
  ASSERT_TRUE(s);
  const std::string bearer = std::string("Bearer ") + kSecret;
  const std::string msgs = s->messagesPath();
  struct Case {
    std::string name, method, target;
    HeaderList headers;
    std::string body;
    int status;
    std::string want;
  };
  // OPTIONS passes before any bearer check. An origin is admitted only with a lower-case scheme,
  // an allowed host, an optional port of digits and no path. The session id is taken as given:
  // "%20" after it makes an unknown session. Bodies that are not an object, or that hold a
  // non-text method, non-object params or a number beyond a double, are all "invalid json".
  const std::vector<Case> cases = {
      {"sse: wrong method", "POST", "/sse", {{"Authorization", bearer}}, "", 405, "method not allowed\n"},
      {"sse: no bearer", "GET", "/sse", {}, "", 401, "Unauthorized\n"},
      {"sse: wrong token", "GET", "/sse", {{"Authorization", "Bearer nope"}}, "", 401, "Unauthorized\n"},
      {"sse: lower-case word",
       "GET",
       "/sse",
       {{"Authorization", std::string("bearer ") + kSecret}},
       "",
       401,
       "Unauthorized\n"},
      {"sse: word and blanks only",
       "GET",
       "/sse",
       {{"Authorization", "Bearer    "}},
       "",
       401,
       "Unauthorized\n"},
      {"sse: foreign origin",
       "GET",
       "/sse",
       {{"Authorization", bearer}, {"Origin", "http://evil.example"}},
       "",
       403,
       "forbidden origin\n"},
      {"sse: other loopback address",
       "GET",
       "/sse",
       {{"Authorization", bearer}, {"Origin", "http://127.0.0.2"}},
       "",
       403,
       "forbidden origin\n"},
      {"sse: colon without a port",
       "GET",
       "/sse",
       {{"Authorization", bearer}, {"Origin", "http://localhost:"}},
       "",
       403,
       "forbidden origin\n"},
      {"sse: closing slash",
       "GET",
       "/sse",
       {{"Authorization", bearer}, {"Origin", "http://localhost:3000/"}},
       "",
       403,
       "forbidden origin\n"},
      {"sse: scheme in capitals",
       "GET",
       "/sse",
       {{"Authorization", bearer}, {"Origin", "HTTP://localhost"}},
       "",
       403,
       "forbidden origin\n"},
      {"sse: OPTIONS before the bearer", "OPTIONS", "/sse", {}, "", 200, ""},
      {"messages: wrong method", "GET", msgs, {{"Authorization", bearer}}, "", 405, "method not allowed\n"},
      {"messages: no bearer", "POST", msgs, {}, R"({"method":"ping"})", 401, "Unauthorized\n"},
      {"messages: foreign origin",
       "POST",
       msgs,
       {{"Authorization", bearer}, {"Origin", "chrome-extension://abc"}},
       R"({"method":"ping"})",
       403,
       "forbidden origin\n"},
      {"messages: OPTIONS", "OPTIONS", msgs, {{"Origin", "https://127.0.0.1"}}, "", 200, ""},
      {"messages: no session id",
       "POST",
       "/messages",
       {{"Authorization", bearer}},
       "{}",
       400,
       "missing sessionId\n"},
      {"messages: empty session id",
       "POST",
       "/messages?sessionId=",
       {{"Authorization", bearer}},
       "{}",
       400,
       "missing sessionId\n"},
      {"messages: unknown session",
       "POST",
       "/messages?sessionId=0123456789abcdef0123456789abcdef",
       {{"Authorization", bearer}},
       "{}",
       404,
       "unknown session\n"},
      {"messages: session id not trimmed",
       "POST",
       msgs + "%20",
       {{"Authorization", bearer}},
       "{}",
       404,
       "unknown session\n"},
      {"messages: malformed json",
       "POST",
       msgs,
       {{"Authorization", bearer}},
       "{\"id\":1,",
       400,
       "invalid json\n"},
      {"messages: empty body", "POST", msgs, {{"Authorization", bearer}}, "", 400, "invalid json\n"},
      {"messages: method not text",
       "POST",
       msgs,
       {{"Authorization", bearer}},
       R"({"id":1,"method":3})",
       400,
       "invalid json\n"},
      {"messages: params not an object",
       "POST",
       msgs,
       {{"Authorization", bearer}},
       R"({"id":1,"method":"x","params":[1]})",
       400,
       "invalid json\n"},
      {"messages: not an object", "POST", msgs, {{"Authorization", bearer}}, "[1]", 400, "invalid json\n"},
      {"messages: number too large for a double",
       "POST",
       msgs,
       {{"Authorization", bearer}},
       R"({"id":1,"method":"x","params":{"n":1e400}})",
       400,
       "invalid json\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = HttpCall(port, c.method, c.target, c.headers, c.body);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.want);
    // Every refusal that has a body is plain text with nosniff.
    if (!c.want.empty()) {
      EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    }
    // A refused bearer names the scheme to authenticate with; nothing else does.
    EXPECT_EQ(r->header("WWW-Authenticate"),
              c.status == 401 ? std::optional<std::string>("Bearer") : std::nullopt);
  }
  // None of the refused messages reached the stream.
  EXPECT_FALSE(s->nextEvent(std::chrono::milliseconds(200)));
  // The refusals neither ended nor added a session.
  EXPECT_EQ(activeSessions(), 1);
}

// A 401 is the plain-text refusal it always was, with the bearer scheme named beside it: on both routes,
// with and without the headers of a local origin, field for field.
TEST_F(McpSse, AnUnauthorizedAnswerNamesTheBearerScheme) {
  auto s = open();
  ASSERT_TRUE(s);
  const HeaderList cors = {{"Access-Control-Allow-Origin", "http://localhost:3000"},
                           {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                           {"Access-Control-Allow-Headers", "Content-Type, Authorization"},
                           {"Vary", "Origin"}};
  // A Content-Length of 13 is "Unauthorized\n": twelve letters and the newline.
  const HeaderList plain = {{"Content-Type", "text/plain; charset=utf-8"},
                            {"X-Content-Type-Options", "nosniff"},
                            {"WWW-Authenticate", "Bearer"},
                            {"Content-Length", "13"},
                            {"Connection", "close"}};
  // Two routes, each tried with and without a local origin: four cases in all.
  for (const auto& [method, target] : {std::pair{"GET", std::string("/sse")}, {"POST", s->messagesPath()}}) {
    for (bool local : {false, true}) {
      SCOPED_TRACE(std::string(method) + (local ? " from a local page" : ""));
      HeaderList sent = {{"Authorization", "Bearer wrong"}};
      if (local) sent.push_back({"Origin", "http://localhost:3000"});
      auto r = HttpCall(port, method, target, sent, R"({"method":"ping"})");
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 401);
      EXPECT_EQ(r->body, "Unauthorized\n");
      HeaderList want = local ? cors : HeaderList{};
      want.insert(want.end(), plain.begin(), plain.end());
      // The whole header list is compared in order: the CORS headers come first when the origin is
      // local, then the plain ones.
      EXPECT_EQ(r->headers, want);
    }
  }
}

// What the local-origin and bearer checks let through: a local origin is echoed with all four CORS
// headers, and the right token is found with blanks around it.
TEST_F(McpSse, AdmittedOriginsAndTokens) {
  auto s = open();
  ASSERT_TRUE(s);
  struct Case {
    std::string name, origin, authorization;
    std::string echoed;  // the Access-Control-Allow-Origin expected; empty: no CORS headers
  };
  const std::string token = kSecret;
  const std::vector<Case> cases = {
      {"no origin", "", "Bearer " + token, ""},
      {"localhost with a port", "http://localhost:3000", "Bearer " + token, "http://localhost:3000"},
      {"https loopback without a port", "https://127.0.0.1", "Bearer " + token, "https://127.0.0.1"},
      {"origin trimmed", "  http://127.0.0.1:9  ", "Bearer " + token, "http://127.0.0.1:9"},
      {"blank origin counts as none", "   ", "Bearer " + token, ""},
      {"blanks around the token", "", "Bearer   " + token + "  ", ""},
      {"blanks around the header", "", "  Bearer " + token + "\t", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList h{{"Authorization", c.authorization}};
    if (!c.origin.empty()) h.push_back({"Origin", c.origin});
    // A notification is accepted with no answer, so no case leaves an event on the stream.
    auto r = HttpCall(port, "POST", s->messagesPath(), h, R"({"method":"notifications/initialized"})");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 202) << r->body;
    if (c.echoed.empty()) {
      EXPECT_FALSE(r->header("Access-Control-Allow-Origin"));
      EXPECT_FALSE(r->header("Vary"));
      continue;
    }
    EXPECT_EQ(r->header("Access-Control-Allow-Origin"), c.echoed);
    EXPECT_EQ(r->header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(r->header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
    EXPECT_EQ(r->header("Vary"), "Origin");
    // The preflight gets the same headers, and nothing else.
    auto pre = HttpCall(port, "OPTIONS", "/sse", {{"Origin", c.origin}}, "");
    ASSERT_TRUE(pre) << pre.error().message();
    EXPECT_EQ(pre->status, 200);
    EXPECT_EQ(pre->body, "");
    EXPECT_EQ(pre->header("Access-Control-Allow-Origin"), c.echoed);
    EXPECT_EQ(pre->header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(pre->header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
    EXPECT_EQ(pre->header("Vary"), "Origin");
  }
}

TEST_F(McpSse, ClosedStreamEndsItsSession) {
  auto s = open();
  ASSERT_TRUE(s);
  std::string id = s->sessionID();
  std::string path = s->messagesPath();
  ASSERT_EQ(post(*s, R"({"id":1,"method":"ping"})").status, 202);
  // The ping's answer is read first, so nothing is pending when the stream closes.
  ASSERT_TRUE(s->nextEvent());
  // The stream is idle now; the server must notice the client leaving without writing to it.
  s->close();
  EXPECT_TRUE(core->WaitForStderr("MCP session closed: " + id)) << core->Stderr();
  // The session leaves the table just after that line.
  test::WaitUntil([&] { return activeSessions() == 0; });
  // The closed session's path must now be unknown.
  auto r = HttpCall(port, "POST", path, auth(), R"({"id":2,"method":"ping"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "unknown session\n");
  EXPECT_EQ(activeSessions(), 0);
}

// A tool call's answer that comes after its stream has ended is dropped with a line that says the
// stream is gone; "buffer full" is kept for a queue that is full.
TEST_F(McpSse, AnAnswerAfterTheStreamEndedIsDroppedAsClosed) {
  FakeExtension ext(kSecret);
  // Holds the extension's answer until the stream has ended; opened on every way out.
  struct Gate {
    std::promise<void> promise;
    std::shared_future<void> opened = promise.get_future().share();
    bool open = false;
    void release() {
      // exchange makes release run set_value only once; a second set_value on the promise would
      // throw, and the destructor calls release again.
      if (!std::exchange(open, true)) promise.set_value();
    }
    ~Gate() { release(); }
  } gate;
  // The script keeps its own copy of the shared future, so it waits on the gate without holding
  // the Gate itself.
  ext.setScript([opened = gate.opened](const ReceivedRequest&) {
    opened.wait();
    return FakeReply::Result(R"({"success":true})");
  });
  ASSERT_TRUE(ext.connectWithHello(static_cast<std::uint16_t>(ws)));
  ASSERT_TRUE(core->WaitForStderr("extension authenticated")) << core->Stderr();

  auto s = open();
  ASSERT_TRUE(s);
  const std::string id = s->sessionID();
  ASSERT_EQ(post(*s, R"({"id":1,"method":"tools/call","params":{"name":"corvane_list_tabs","arguments":{}}})")
                .status,
            202);
  // The core has forwarded the call, and the extension's answer is now held at the gate.
  ASSERT_TRUE(ext.waitForRequests(1));
  // The order matters: the stream is closed and its end logged before the gate opens, so the
  // answer arrives for a session that has already ended.
  s->close();
  ASSERT_TRUE(core->WaitForStderr("MCP session closed: " + id)) << core->Stderr();
  gate.release();
  EXPECT_TRUE(core->WaitForStderr("tool call corvane_list_tabs response received")) << core->Stderr();
  EXPECT_TRUE(core->WaitForStderr("SSE session " + id + " closed, dropping message")) << core->Stderr();
  // The dropped answer must be logged as a closed stream, never as a full buffer.
  EXPECT_EQ(core->Stderr().find("buffer full"), std::string::npos) << core->Stderr();
  ext.close();
}

// HTTP/1.0 has no chunked framing: a stream opened with it comes unframed, the event bytes as they are, and
// the connection closes when the stream ends.
TEST_F(McpSse, AnHttp10StreamIsUnframedAndClosedAtItsEnd) {
  namespace asio = boost::asio;
  // A raw socket, so the request can be written as HTTP/1.0 by hand.
  asio::io_context io;
  asio::ip::tcp::socket agent(io);
  agent.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)});
  // With the socket non-blocking, read_some returns would_block instead of waiting, and WaitUntil
  // polls again.
  agent.non_blocking(true);
  std::string bytes;
  bool ended = false;
  // Reads until the bytes hold text (empty: until the connection ends); false at the time-out.
  auto readUntil = [&](std::string_view text) {
    auto holds = [&] { return text.empty() ? ended : bytes.find(text) != std::string::npos; };
    test::WaitUntil([&] {
      while (!holds() && !ended) {
        char part[16384];
        boost::system::error_code ec;
        std::size_t n = agent.read_some(asio::buffer(part), ec);
        bytes.append(part, n);
        // No data for now: the loop is left, to be tried again on the next poll.
        if (ec == asio::error::would_block) break;
        // End of stream or any other error marks the connection as ended.
        if (ec) ended = true;
      }
      return holds() || ended;
    });
    return holds();
  };
  const std::string request =
      std::string("GET /sse HTTP/1.0\r\nAuthorization: Bearer ") + kSecret + "\r\n\r\n";
  asio::write(agent, asio::buffer(request));
  // The expected head is exact: no Transfer-Encoding header, and "Connection: close".
  const std::string head =
      "HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: "
      "close\r\n\r\n";
  const std::string endpoint = "event: endpoint\ndata: /messages?sessionId=";
  ASSERT_TRUE(readUntil(head + endpoint)) << bytes;
  ASSERT_TRUE(readUntil("\n\n")) << bytes;
  // The 32-character id follows the head and the endpoint prefix.
  const std::string id = bytes.substr(head.size() + endpoint.size(), 32);
  // The event arrives as raw bytes, with no chunk sizes around it.
  ASSERT_EQ(bytes, head + endpoint + id + "\n\n");
  ASSERT_TRUE(core->WaitForStderr("MCP session started: " + id)) << core->Stderr();

  auto r = HttpCall(port, "POST", "/messages?sessionId=" + id, auth(), R"({"id":1,"method":"initialize"})");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->status, 202);
  const std::string answer =
      R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
      R"("serverInfo":{"name":"corvane-core","version":"3.1.0"}}})";
  const std::string event = "event: message\ndata: " + answer + "\n\n";
  ASSERT_TRUE(readUntil(event)) << bytes;
  EXPECT_EQ(bytes, head + endpoint + id + "\n\n" + event);

  // The agent leaves: the stream ends, and the server closes the connection with nothing more on it.
  boost::system::error_code ignored;
  // Half-closing the socket lets the server see the client leave while this side can still read.
  agent.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  EXPECT_TRUE(readUntil("")) << "the connection stays open";
  // Nothing more may come before the close.
  EXPECT_EQ(bytes, head + endpoint + id + "\n\n" + event);
  EXPECT_TRUE(core->WaitForStderr("MCP session closed: " + id)) << core->Stderr();
}

// A stream that has sent nothing for fifteen seconds gets the keep-alive comment, which MCP clients skip, and
// its session serves on: a client whose body reader gives up on a silent body keeps its session.
TEST_F(McpSse, ASilentStreamGetsAKeepAliveCommentAfterFifteenSeconds) {
  // The clock starts before the stream opens, so the measured span covers the full silence.
  const auto start = std::chrono::steady_clock::now();
  auto s = open();
  ASSERT_TRUE(s);
  // The bytes received so far, which are the endpoint event alone.
  const std::string endpoint = s->bytes();
  // Polled: a comment is no event, so a wait for the next event would not end at it.
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        // The short timed wait only pulls in bytes; its result is ignored.
        s->nextEvent(std::chrono::milliseconds(100));
        return s->bytes().size() > endpoint.size();
      },
      std::chrono::seconds(30)));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(s->bytes(), endpoint + ": keep-alive\n\n");
  // The comment comes no sooner than fifteen seconds and well before twenty-five.
  EXPECT_GE(took, std::chrono::seconds(15));
  EXPECT_LT(took, std::chrono::seconds(25));
  // The session still answers after the keep-alive comment.
  ASSERT_EQ(post(*s, R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})").status, 202);
  auto ev = s->nextEvent();
  ASSERT_TRUE(ev) << "the session no longer answers";
  EXPECT_TRUE(ev->data.starts_with(R"({"id":3,"jsonrpc":"2.0","result":{"tools":[)")) << ev->data;
}

TEST_F(McpSse, SixtyFirstMessageIsRateLimited) {
  auto s = open();
  ASSERT_TRUE(s);
  // Refused bodies are not counted.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(post(*s, "not json").status, 400);
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(post(*s, R"({"method":"notifications/initialized"})").status, 202);
  }
  // The sixty-first counted message is refused with 429.
  HttpReply r = post(*s, R"({"id":61,"method":"ping"})");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "Rate limit exceeded\n");
  auto retry = r.header("Retry-After");
  ASSERT_TRUE(retry);
  // Retry-After is a whole number of seconds, from 1 to 60.
  EXPECT_TRUE(RE2::FullMatch(*retry, "[1-9][0-9]*")) << *retry;
  EXPECT_LE(std::stoi(*retry), 60);

  // The limit is per session.
  auto other = open();
  ASSERT_TRUE(other);
  EXPECT_EQ(post(*other, R"({"id":1,"method":"ping"})").status, 202);
}

TEST_F(McpSse, StreamsNeverShareMessages) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  // Two separate sessions, each with its own id.
  EXPECT_NE(a->sessionID(), b->sessionID());
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(post(*a, R"({"id":"a)" + std::to_string(i) + R"(","method":"ping"})").status, 202);
    ASSERT_EQ(post(*b, R"({"id":"b)" + std::to_string(i) + R"(","method":"ping"})").status, 202);
  }
  for (auto* s : {a.get(), b.get()}) {
    // Each stream may carry only ids with its own prefix.
    std::string want = s == a.get() ? R"("id":"a)" : R"("id":"b)";
    for (int i = 0; i < 5; ++i) {
      auto ev = s->nextEvent();
      ASSERT_TRUE(ev);
      EXPECT_NE(ev->data.find(want), std::string::npos) << ev->data;
    }
    // Each stream gets exactly its own five answers and no more.
    EXPECT_FALSE(s->nextEvent(std::chrono::milliseconds(200)));
  }
  // Both sessions are still open.
  EXPECT_EQ(activeSessions(), 2);
}

}  // namespace
}  // namespace corvane::e2e
