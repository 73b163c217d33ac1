// MCP over standard input and output on the real binary in serve mode: the line rules, the answers
// in request order, nothing but answers on standard output, and how the loop ends.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/json.hpp"
#include "e2e/support/core.hpp"
#include "e2e/support/process.hpp"

namespace corvane::e2e {
namespace {

class McpStdio : public ::testing::Test {
 protected:
  std::unique_ptr<Process> serve() {
    auto core = StartCore(home, {.args = {"serve"}, .secret = "stdio-e2e-secret", .readyLine = ""});
    EXPECT_TRUE(core) << core.error().message();
    return core ? std::move(core->proc) : nullptr;
  }
  TempDir home;
};

std::string methodNotFound(std::string_view id, std::string_view method) {
  return R"({"error":{"code":-32601,"message":"Method not found: )" + std::string(method) + R"("},"id":)" +
         std::string(id) + R"(,"jsonrpc":"2.0"})";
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
      {"ping", R"({"jsonrpc":"2.0","id":3,"method":"ping"})", {methodNotFound("3", "ping")}},
      {"carriage return", "{\"id\":4,\"method\":\"ping\"}\r", {methodNotFound("4", "ping")}},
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

// A ping line of exactly n bytes before its line feed.
std::string pingLine(std::size_t n) {
  std::string head = R"({"id":1,"method":"ping","pad":")";
  std::string tail = R"("})";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

TEST_F(McpStdio, LineLengthBoundary) {
  struct Case {
    std::string_view name;
    std::size_t size;
    int status;
  };
  const Case cases[] = {{"largest line", 1048575, 0}, {"one byte more", 1048576, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = serve();
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->Write(pingLine(c.size) + "\n"));
    if (c.status == 0) {
      auto line = p->NextStdoutLine();
      ASSERT_TRUE(line) << p->Stderr();
      EXPECT_EQ(*line, methodNotFound("1", "ping"));
      p->CloseStdin();
    }
    EXPECT_EQ(p->Wait(std::chrono::seconds(20)), c.status) << p->Stderr();
    if (c.status != 0) {
      EXPECT_EQ(p->Stdout(), "");
      EXPECT_TRUE(RE2::PartialMatch(p->Stderr(), R"(corvane-core fatal: read standard input: line too long)"))
          << p->Stderr();
    }
  }
}

TEST_F(McpStdio, InterruptEndsTheLoopAtTheNextLine) {
  auto p = serve();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Write(R"({"id":1,"method":"ping"})"
                       "\n"));
  ASSERT_TRUE(p->NextStdoutLine());
  ASSERT_TRUE(p->Interrupt());
  // The loop waits for input and does not notice the interrupt by itself.
  EXPECT_FALSE(p->Wait(std::chrono::milliseconds(300)));
  ASSERT_TRUE(p->Write(R"({"id":2,"method":"ping"})"
                       "\n"));
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
  EXPECT_EQ(p->Stdout(), methodNotFound("1", "ping") + "\n");
}

}  // namespace
}  // namespace corvane::e2e
