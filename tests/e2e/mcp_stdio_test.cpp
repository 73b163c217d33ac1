// MCP over standard input and output on the real binary in serve mode: the line rules, the answers
// in request order, nothing but answers on standard output, and how the loop ends.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "base/json.hpp"
#include "e2e/support/core.hpp"
#include "e2e/support/fake_extension.hpp"
#include "e2e/support/mcp_client.hpp"
#include "e2e/support/process.hpp"
#include "support/wait.hpp"

namespace corvane::e2e {
namespace {

class McpStdio : public ::testing::Test {
 protected:
  std::unique_ptr<Process> serve() {
    auto core = StartCore(home, {.args = {"serve"}, .secret = "stdio-e2e-secret", .readyLine = ""});
    EXPECT_TRUE(core) << core.error().message();
    if (!core) return nullptr;
    httpPort = core->httpPort;
    return std::move(core->proc);
  }
  TempDir home;
  int httpPort = 0;
};

std::string methodNotFound(std::string_view id, std::string_view method) {
  return R"({"error":{"code":-32601,"message":"Method not found: )" + std::string(method) + R"("},"id":)" +
         std::string(id) + R"(,"jsonrpc":"2.0"})";
}

// The answer to a ping: the empty result.
std::string pong(std::string_view id) {
  return R"({"id":)" + std::string(id) + R"(,"jsonrpc":"2.0","result":{}})";
}

TEST_F(McpStdio, LinesInAndAnswersOut) {
  const std::string init =
      R"({"id":null,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
      R"("serverInfo":{"name":"corvane-core","version":"4.0.0"}}})";
  struct Case {
    std::string_view name;
    std::string input;  // one line, sent with its line feed
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"empty line", "", {}},
      {"blanks", "   \t  ", {}},
      {"array", "[1,2]", {}},
      {"string", "\"hello\"", {}},
      {"number", "42", {}},
      {"not json", "{oops", {}},
      {"initialize without id", R"({"jsonrpc":"2.0","method":"initialize"})", {init}},
      {"tools/list without id", R"({"jsonrpc":"2.0","method":"tools/list"})", {}},
      {"notification with id", R"({"jsonrpc":"2.0","id":7,"method":"notifications/initialized"})", {}},
      {"ping", R"({"jsonrpc":"2.0","id":3,"method":"ping"})", {pong("3")}},
      {"ping with id null", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", {pong("null")}},
      {"ping without id", R"({"jsonrpc":"2.0","method":"ping"})", {}},
      {"carriage return", "{\"id\":4,\"method\":\"ping\"}\r", {pong("4")}},
      {"blanks around", "  {\"id\":\"s\",\"method\":\"x<y\"}  ", {methodNotFound(R"("s")", R"(x\u003cy)")}},
      {"unknown tool is -32000",
       R"({"id":5,"method":"tools/call","params":{"name":"corvane_nope"}})",
       {R"({"error":{"code":-32000,"message":"Unknown tool: corvane_nope"},"id":5,"jsonrpc":"2.0"})"}},
  };
  auto p = serve();
  ASSERT_TRUE(p);
  std::string input;
  std::vector<std::string> want;
  for (const auto& c : cases) {
    input += c.input + "\n";
    want.insert(want.end(), c.want.begin(), c.want.end());
  }
  ASSERT_TRUE(p->Write(input));
  std::vector<std::string> got;
  for (std::size_t i = 0; i < want.size(); ++i) {
    auto line = p->NextStdoutLine();
    ASSERT_TRUE(line) << p->Stderr();
    got.push_back(*line);
  }
  // The table's answers in request order; the cases without one left no trace between them.
  EXPECT_EQ(got, want);

  // "tools/list" with an explicit null id is answered, with the whole catalogue.
  ASSERT_TRUE(p->Write(R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})"
                       "\n"));
  auto list = p->NextStdoutLine();
  ASSERT_TRUE(list);
  auto msg = base::ParseJSON(*list);
  ASSERT_TRUE(msg) << *list;
  EXPECT_TRUE((*msg)["id"].is_null());
  EXPECT_EQ((*msg)["result"]["tools"].size(), 29u);

  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
  EXPECT_EQ(p->Stdout().size(), [&] {
    std::size_t n = list->size() + 1;
    for (const auto& w : want) n += w.size() + 1;
    return n;
  }()) << "only answers on standard output";
}

// A ping is answered with the empty result, which the product's own check of a live ping (served by the
// same process on its HTTP port) finds good.
TEST_F(McpStdio, PingReplyPassesTheProductsOwnCheck) {
  auto core = StartCore(home, {.args = {"serve"}, .secret = "stdio-e2e-secret", .readyLine = ""});
  ASSERT_TRUE(core) << core.error().message();
  auto& p = core->proc;
  ASSERT_TRUE(p->Write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                       "\n"));
  auto answer = p->NextStdoutLine();
  ASSERT_TRUE(answer) << p->Stderr();
  EXPECT_EQ(*answer, pong("1"));
  ASSERT_TRUE(WaitForHttpPort(core->httpPort)) << p->Stderr();
  auto judged = HttpCall(core->httpPort, "POST", "/api/mcp/validate-ping", {}, *answer);
  ASSERT_TRUE(judged) << judged.error().message();
  EXPECT_EQ(judged->body, "{\"valid\":true}\n");
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
}

// A ping line of exactly n bytes before its line feed.
std::string pingLine(std::size_t n, std::string_view id = "1") {
  std::string head = R"({"id":)" + std::string(id) + R"(,"method":"ping","pad":")";
  std::string tail = R"("})";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

// Lines up to the link's own message limit are served; a longer one is dropped, logged with its size,
// and the loop goes on with the next line.
TEST_F(McpStdio, LongLines) {
  constexpr std::size_t kLimit = 33554432;
  auto p = serve();
  ASSERT_TRUE(p);
  // Written from a thread of its own: the core may answer before it has read everything.
  std::thread writer([&] {
    p->Write(pingLine(kLimit, "1") + "\n");
    p->Write(pingLine(kLimit + 1, "2") + "\n");
    p->Write(pingLine(100, "3") + "\n");
    p->Write(std::string(kLimit + 5000000, '{') + "\r\n");
    p->Write(pingLine(100, "4") + "\n");
    p->CloseStdin();
  });
  EXPECT_EQ(p->Wait(std::chrono::seconds(60)), 0) << p->Stderr();
  writer.join();
  EXPECT_EQ(p->Stdout(), pong("1") + "\n" + pong("3") + "\n" + pong("4") + "\n");
  const std::string err = p->Stderr();
  for (std::size_t size : {kLimit + 1, kLimit + 5000000}) {
    const std::string line =
        " corvane-core stdio line of " + std::to_string(size) + " bytes discarded (limit 33554432 bytes)\n";
    EXPECT_NE(err.find(line), std::string::npos) << line << err;
  }
}

// A line far over the limit is skipped holding the limit at most: while 100 MiB of one line go by, the
// core's peak resident memory grows by less than 40 MiB, and the next line is answered.
TEST_F(McpStdio, SkippingALongLineHoldsNoMoreThanTheLimit) {
  constexpr std::size_t kLine = std::size_t{100} << 20;
  auto p = serve();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Write(pingLine(100, "1") + "\n"));
  ASSERT_TRUE(p->NextStdoutLine()) << p->Stderr();
  const auto before = p->PeakResidentBytes();
  if (!before) GTEST_SKIP() << "the core's peak resident memory cannot be read here";
  // Written from a thread of its own: the core reads the line as it comes.
  std::thread writer([&] {
    const std::string chunk(std::size_t{1} << 20, 'y');
    for (std::size_t sent = 0; sent < kLine; sent += chunk.size()) {
      if (!p->Write(chunk)) return;
    }
    p->Write("\n" + pingLine(100, "2") + "\n");
  });
  auto answer = p->NextStdoutLine(std::chrono::seconds(60));
  writer.join();
  ASSERT_TRUE(answer) << p->Stderr();
  EXPECT_EQ(*answer, pong("2"));
  EXPECT_TRUE(p->WaitForStderr(" corvane-core stdio line of " + std::to_string(kLine) +
                               " bytes discarded (limit 33554432 bytes)\n"))
      << p->Stderr();
  const auto after = p->PeakResidentBytes();
  ASSERT_TRUE(after);
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer's shadow adds an eighth of what the core holds: of the limit, here.
  constexpr std::uint64_t kAllowed = (std::uint64_t{40} << 20) + (std::uint64_t{33554432} / 8);
#elif defined(__SANITIZE_THREAD__)
  // The thread sanitizer's shadow is several times what the core holds: the figure says nothing there.
  constexpr std::uint64_t kAllowed = std::numeric_limits<std::uint64_t>::max();
#else
  constexpr std::uint64_t kAllowed = std::uint64_t{40} << 20;
#endif
  EXPECT_LT(*after - *before, kAllowed) << "peak before " << *before << ", after " << *after;
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
}

// A tool call on a line of more than a megabyte is served like any other: refused by its argument
// check when the text is too long for the tool, and carried to the extension and back when it is not.
TEST_F(McpStdio, LargeToolCall) {
  constexpr std::string_view kSecret = "stdio-e2e-secret";
  auto core = StartCore(home, {.args = {"serve"}, .secret = std::string(kSecret), .readyLine = ""});
  ASSERT_TRUE(core) << core.error().message();
  auto& p = core->proc;
  FakeExtension ext{std::string(kSecret)};
  ASSERT_TRUE(ext.connectWithHello(static_cast<std::uint16_t>(core->wsPort)));
  ASSERT_TRUE(p->WaitForStderr("extension authenticated")) << p->Stderr();
  ext.onAction("writeForm", FakeReply::Result(R"({"success":true,"written":1})"));

  const std::string text(1100000, 'x');
  ASSERT_TRUE(p->Write(R"({"id":1,"method":"tools/call","params":{"name":"corvane_type_text","arguments":)"
                       R"({"selector":"#q","text":")" +
                       text + "\"}}}\n"));
  auto refused = p->NextStdoutLine(std::chrono::seconds(30));
  ASSERT_TRUE(refused) << p->Stderr();
  EXPECT_EQ(*refused,
            R"({"error":{"code":-32000,"message":"text is too long (max 8192 characters). Shorten the text )"
            R"(value."},"id":1,"jsonrpc":"2.0"})");

  ASSERT_TRUE(p->Write(R"({"id":2,"method":"tools/call","params":{"name":"corvane_write_form","arguments":)"
                       R"({"fields":[{"selector":"#q","text":")" +
                       text + "\"}]}}}\n"));
  auto answered = p->NextStdoutLine(std::chrono::seconds(30));
  ASSERT_TRUE(answered) << p->Stderr();
  EXPECT_EQ(*answered,
            R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"{\"success\":true,\"written\":1}",)"
            R"("type":"text"}]}})");
  ASSERT_TRUE(ext.waitForRequests(1));
  const ReceivedRequest req = ext.requests()[0];
  EXPECT_EQ(req.action, "writeForm");
  EXPECT_TRUE(req.signatureValid);
  EXPECT_EQ(req.params["fields"][0]["text"], text);

  ext.close();
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
}

TEST_F(McpStdio, InterruptEndsTheLoopAtTheNextLine) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer runs a signal's handler only once the call it interrupted returns, and the
  // loop's read of standard input is restarted: there the interrupt is seen only with the next line.
  GTEST_SKIP() << "a ThreadSanitizer build defers the interrupt's handler until the read returns";
#endif
  auto p = serve();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Write(R"({"id":1,"method":"ping"})"
                       "\n"));
  ASSERT_TRUE(p->NextStdoutLine());
  ASSERT_TRUE(WaitForHttpPort(httpPort)) << p->Stderr();
  ASSERT_TRUE(p->Interrupt());
  // The interrupt stops the server, which closes its port: by then the loop's stop has been set.
  EXPECT_TRUE(test::WaitUntil([&] { return !RawConnection::Open(httpPort, std::chrono::seconds(1)); }))
      << p->Stderr();
  // The loop waits for input and does not notice the interrupt by itself.
  EXPECT_FALSE(p->Exited());
  ASSERT_TRUE(p->Write(R"({"id":2,"method":"ping"})"
                       "\n"));
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
  EXPECT_EQ(p->Stdout(), pong("1") + "\n");
}

}  // namespace
}  // namespace corvane::e2e
