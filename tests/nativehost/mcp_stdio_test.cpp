#include "nativehost/mcp_stdio.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "bridge/tools.hpp"
#include "platform/platform.hpp"

namespace corvane::nativehost {
namespace {

struct Call {
  std::string tool;
  std::string arguments;  // written compactly, "null" for none
  std::string sessionID;
};

// Answers "ok_tool" with a result object, fails every other tool with a text holding '<'.
class FakeExecutor : public bridge::BridgeToolExecutor {
 public:
  base::Result<base::Json> ExecuteToolForStdio(base::StopContext&, const std::string& toolName,
                                               const base::Json& arguments,
                                               const std::string& sessionID) override {
    calls.push_back({toolName, *base::Write(arguments), sessionID});
    if (toolName == "ok_tool") return base::Json{{"content", {{{"text", "a<b"}, {"type", "text"}}}}};
    return base::Fail("Unknown tool: " + toolName + " <x>");
  }
  std::vector<Call> calls;
};

base::Logger& quietLogger() {
  static base::Logger logger([](void*, std::string_view) {}, nullptr);
  return logger;
}

struct Outcome {
  base::Status status;
  std::string out;
};

Outcome run(const std::string& input, FakeExecutor& executor, base::StopContext& stop) {
  std::istringstream in(input);
  std::ostringstream out;
  auto st = RunMCPStdioWithBridge(stop, in, out, executor, quietLogger());
  return {st, out.str()};
}

Outcome run(const std::string& input) {
  FakeExecutor executor;
  base::StopContext stop;
  return run(input, executor, stop);
}

TEST(MCPStdio, LinesAndAnswers) {
  const std::string init =
      R"({"id":null,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
      R"("serverInfo":{"name":"corvane-core","version":"4.0.0"}}})"
      "\n";
  const std::string tools = *base::Write(bridge::ToolsListResult());
  struct Case {
    std::string name, input, want;
  };
  const std::vector<Case> cases = {
      {"empty line", "\n", ""},
      {"blanks and unicode spaces", "  \t \xc2\xa0\n", ""},
      {"array", "[1,2]\n", ""},
      {"string", "\"hello\"\n", ""},
      {"number", "42\n", ""},
      {"boolean", "true\n", ""},
      {"not json", "{\"id\":1,\n", ""},
      {"two values on one line", "{\"id\":1,\"method\":\"ping\"} {}\n", ""},
      {"bare null is an object without id", "null\n", ""},
      {"initialize without id", "{\"jsonrpc\":\"2.0\",\"method\":\"initialize\"}\n", init},
      {"initialize keeps its id", "{\"id\":\"i-1\",\"method\":\"initialize\"}\n",
       R"({"id":"i-1","jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
       R"("serverInfo":{"name":"corvane-core","version":"4.0.0"}}})"
       "\n"},
      {"tools/list without id", "{\"jsonrpc\":\"2.0\",\"method\":\"tools/list\"}\n", ""},
      {"tools/list with id null", "{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"tools/list\"}\n",
       R"({"id":null,"jsonrpc":"2.0","result":)" + tools + "}\n"},
      {"notification with id", "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"notifications/initialized\"}\n",
       ""},
      {"other notification with id", "{\"id\":8,\"method\":\"notifications/cancelled\"}\n", ""},
      {"ping", "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}\n",
       R"({"error":{"code":-32601,"message":"Method not found: ping"},"id":3,"jsonrpc":"2.0"})"
       "\n"},
      {"ping without id", "{\"method\":\"ping\"}\n", ""},
      {"method not text", "{\"id\":4,\"method\":5}\n",
       R"({"error":{"code":-32601,"message":"Method not found: "},"id":4,"jsonrpc":"2.0"})"
       "\n"},
      {"id key matched exactly", "{\"ID\":4,\"method\":\"ping\"}\n", ""},
      {"method key matched exactly", "{\"id\":4,\"Method\":\"initialize\"}\n",
       R"({"error":{"code":-32601,"message":"Method not found: "},"id":4,"jsonrpc":"2.0"})"
       "\n"},
      {"carriage return before line feed", "{\"id\":5,\"method\":\"ping\"}\r\n",
       R"({"error":{"code":-32601,"message":"Method not found: ping"},"id":5,"jsonrpc":"2.0"})"
       "\n"},
      {"last line without line feed", "{\"id\":6,\"method\":\"ping\"}",
       R"({"error":{"code":-32601,"message":"Method not found: ping"},"id":6,"jsonrpc":"2.0"})"
       "\n"},
      {"ids as doubles", "{\"id\":9007199254740993,\"method\":\"x\"}\n{\"id\":1.50,\"method\":\"x\"}\n",
       R"({"error":{"code":-32601,"message":"Method not found: x"},"id":9007199254740992,"jsonrpc":"2.0"})"
       "\n"
       R"({"error":{"code":-32601,"message":"Method not found: x"},"id":1.5,"jsonrpc":"2.0"})"
       "\n"},
      {"tool result, html escaped",
       "{\"id\":10,\"method\":\"tools/call\",\"params\":{\"name\":\"ok_tool\"}}\n",
       R"({"id":10,"jsonrpc":"2.0","result":{"content":[{"text":"a\u003cb","type":"text"}]}})"
       "\n"},
      {"tool error is -32000", "{\"id\":11,\"method\":\"tools/call\",\"params\":{\"name\":\"nope\"}}\n",
       R"({"error":{"code":-32000,"message":"Unknown tool: nope \u003cx\u003e"},"id":11,"jsonrpc":"2.0"})"
       "\n"},
      {"tools/call without id", "{\"method\":\"tools/call\",\"params\":{\"name\":\"ok_tool\"}}\n", ""},
      // A number too small for a double reads as 0; one too large leaves a line that does not decode,
      // which is skipped like any other malformed line.
      {"number too small in the params", "{\"id\":12,\"method\":\"ping\",\"params\":{\"n\":1e-400}}\n",
       R"({"error":{"code":-32601,"message":"Method not found: ping"},"id":12,"jsonrpc":"2.0"})"
       "\n"},
      {"id too small reads as 0", "{\"id\":1e-400,\"method\":\"ping\"}\n",
       R"({"error":{"code":-32601,"message":"Method not found: ping"},"id":0,"jsonrpc":"2.0"})"
       "\n"},
      {"number too large", "{\"id\":13,\"method\":\"ping\",\"params\":{\"n\":1e400}}\n", ""},
      {"answers in request order, blanks between",
       "{\"id\":1,\"method\":\"a\"}\n\n   \n{\"id\":2,\"method\":\"b\"}\n[]\n{\"id\":3,\"method\":\"c\"}\n",
       R"({"error":{"code":-32601,"message":"Method not found: a"},"id":1,"jsonrpc":"2.0"})"
       "\n"
       R"({"error":{"code":-32601,"message":"Method not found: b"},"id":2,"jsonrpc":"2.0"})"
       "\n"
       R"({"error":{"code":-32601,"message":"Method not found: c"},"id":3,"jsonrpc":"2.0"})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = run(c.input);
    EXPECT_TRUE(r.status.has_value()) << r.status.error().message();
    EXPECT_EQ(r.out, c.want);
  }
}

TEST(MCPStdio, ToolCallArguments) {
  struct Case {
    std::string name, params, wantTool, wantArgs;
  };
  const std::vector<Case> cases = {
      {"name and arguments", R"({"name":"t","arguments":{"b":1,"a":"x"}})", "t", R"({"a":"x","b":1})"},
      {"arguments not an object", R"({"name":"t","arguments":[1]})", "t", "null"},
      {"name not text", R"({"name":7,"arguments":{}})", "", "{}"},
      {"params not an object", R"("t")", "", "null"},
      {"argument too small for a double", R"({"name":"t","arguments":{"n":-1e-400,"m":2.5e-999}})", "t",
       R"({"m":0,"n":-0})"},
  };
  const std::string wantSession = "stdio-" + std::to_string(platform::ProcessID());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeExecutor executor;
    base::StopContext stop;
    Outcome r = run(R"({"id":1,"method":"tools/call","params":)" + c.params + "}\n", executor, stop);
    ASSERT_TRUE(r.status.has_value());
    ASSERT_EQ(executor.calls.size(), 1u);
    EXPECT_EQ(executor.calls[0].tool, c.wantTool);
    EXPECT_EQ(executor.calls[0].arguments, c.wantArgs);
    EXPECT_EQ(executor.calls[0].sessionID, wantSession);
  }
}

// A ping line of exactly n bytes before its line feed.
std::string pingLine(std::size_t n) {
  std::string head = R"({"id":1,"method":"ping","pad":")";
  std::string tail = R"("})";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

TEST(MCPStdio, LineLengthLimit) {
  const std::string answer =
      R"({"error":{"code":-32601,"message":"Method not found: ping"},"id":1,"jsonrpc":"2.0"})"
      "\n";
  struct Case {
    std::string name, input;
    bool ok;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"1048575 bytes", pingLine(1048575) + "\n", true, answer},
      {"1048575 bytes at the end of input", pingLine(1048575), true, answer},
      {"1048576 bytes", pingLine(1048576) + "\n", false, ""},
      {"1048576 bytes at the end of input", pingLine(1048576), false, ""},
      {"1048575 bytes and a carriage return", pingLine(1048575) + "\r\n", false, ""},
      {"earlier lines are answered first",
       pingLine(100) + "\n" + pingLine(2000000) + "\n" + pingLine(100) + "\n", false, answer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = run(c.input);
    EXPECT_EQ(r.status.has_value(), c.ok);
    if (!r.status) {
      EXPECT_TRUE(base::Contains(r.status.error().message(), "too long")) << r.status.error().message();
    }
    EXPECT_EQ(r.out, c.want);
  }
}

TEST(MCPStdio, StopsAtTheNextLineAfterTheStop) {
  FakeExecutor executor;
  base::StopContext stop;
  stop.cancel();
  Outcome r = run("{\"id\":1,\"method\":\"initialize\"}\n", executor, stop);
  EXPECT_TRUE(r.status.has_value());
  EXPECT_EQ(r.out, "");
}

TEST(MCPStdio, WriteFailureEndsTheLoop) {
  FakeExecutor executor;
  base::StopContext stop;
  std::istringstream in("{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"tools/call\"}\n");
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  auto st = RunMCPStdioWithBridge(stop, in, out, executor, quietLogger());
  EXPECT_FALSE(st.has_value());
  EXPECT_TRUE(executor.calls.empty());  // the loop ended at the first answer
}

}  // namespace
}  // namespace corvane::nativehost
