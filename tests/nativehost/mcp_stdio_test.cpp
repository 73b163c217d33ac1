/*
 * Tests for the stdio JSON-RPC loop RunMCPStdioWithBridge, fed from in-memory or generated streams
 * and checked on the exact bytes it writes back. Most tests use FakeExecutor, which records every
 * tool call it receives, together with a logger that drops or captures lines. Together they cover
 * line framing and trimming, which requests get answers and with what codes, how tool-call
 * parameters reach the executor, and the per-line length limit and the memory it bounds. The
 * StdioOnServer fixture instead runs a real bridge server whose log sink throws, to show that an
 * exception ends only its own call. The last tests cover a stop requested before the first line
 * and a failing output stream.
 */
#include "nativehost/mcp_stdio.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "bridge/tools.hpp"
#include "platform/platform.hpp"
#include "support/free_port.hpp"
#include "support/portable.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's count of the bytes allocated now.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace corvane::nativehost {
namespace {

// One executor invocation as the loop made it; arguments are kept as serialized text so cases
// compare key order and number formatting exactly, e.g. {"b":1,"a":"x"} is recorded as
// {"a":"x","b":1}.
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

// A function-local static logger whose sink ignores every line, shared by all runs that do not
// inspect logging.
base::Logger& quietLogger() {
  static base::Logger logger([](void*, std::string_view) {}, nullptr);
  return logger;
}

struct Outcome {
  base::Status status;
  std::string out;
};

// Runs the loop over the whole input until it ends and returns its status with everything written.
// The one-argument overload uses a fresh executor and a stop context that is never cancelled.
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
  // The initialize answer when the request has no id: the loop still answers and writes "id":null.
  const std::string init =
      R"({"id":null,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
      R"("serverInfo":{"name":"corvane-core","version":"4.0.0"}}})"
      "\n";
  // Taken from the same function the bridge uses, so this test does not fix the tool list itself.
  const std::string tools = *base::Write(bridge::ToolsListResult());
  struct Case {
    std::string name, input, want;
  };
  // An empty want means nothing is written, yet the status must still be success. Cases show that
  // a request without id gets no answer except initialize, an explicit null id is answered, keys
  // and method names match case-sensitively, and unknown methods get -32601. Ids pass through a
  // double: 9007199254740993 is 2^53+1, which rounds to 2^53 = 9007199254740992, and 1.50 is
  // written back as 1.5.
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
       R"({"id":3,"jsonrpc":"2.0","result":{}})"
       "\n"},
      {"ping without id", "{\"method\":\"ping\"}\n", ""},
      {"ping with id null", "{\"id\":null,\"method\":\"ping\"}\n",
       R"({"id":null,"jsonrpc":"2.0","result":{}})"
       "\n"},
      {"ping with params", "{\"id\":\"p<1\",\"method\":\"ping\",\"params\":{\"_meta\":{}}}\n",
       R"({"id":"p\u003c1","jsonrpc":"2.0","result":{}})"
       "\n"},
      {"ping in another case is not served", "{\"id\":9,\"method\":\"Ping\"}\n",
       R"({"error":{"code":-32601,"message":"Method not found: Ping"},"id":9,"jsonrpc":"2.0"})"
       "\n"},
      {"method not text", "{\"id\":4,\"method\":5}\n",
       R"({"error":{"code":-32601,"message":"Method not found: "},"id":4,"jsonrpc":"2.0"})"
       "\n"},
      {"id key matched exactly", "{\"ID\":4,\"method\":\"ping\"}\n", ""},
      {"method key matched exactly", "{\"id\":4,\"Method\":\"initialize\"}\n",
       R"({"error":{"code":-32601,"message":"Method not found: "},"id":4,"jsonrpc":"2.0"})"
       "\n"},
      {"carriage return before line feed", "{\"id\":5,\"method\":\"ping\"}\r\n",
       R"({"id":5,"jsonrpc":"2.0","result":{}})"
       "\n"},
      {"last line without line feed", "{\"id\":6,\"method\":\"ping\"}",
       R"({"id":6,"jsonrpc":"2.0","result":{}})"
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
       R"({"id":12,"jsonrpc":"2.0","result":{}})"
       "\n"},
      {"id too small reads as 0", "{\"id\":1e-400,\"method\":\"ping\"}\n",
       R"({"id":0,"jsonrpc":"2.0","result":{}})"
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
    // Malformed or ignored lines never end the loop with an error; only the written output differs
    // between cases.
    EXPECT_TRUE(r.status.has_value()) << r.status.error().message();
    EXPECT_EQ(r.out, c.want);
  }
}

// Each case sends one tools/call with id 1 and checks what reached the executor: a non-text name
// becomes "", non-object arguments become null, and numbers below the double range become 0
// keeping their sign (-1e-400 gives -0).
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
  // Every call from this process carries this one session ID.
  const std::string wantSession = "stdio-" + std::to_string(platform::ProcessID());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeExecutor executor;
    base::StopContext stop;
    Outcome r = run(R"({"id":1,"method":"tools/call","params":)" + c.params + "}\n", executor, stop);
    ASSERT_TRUE(r.status.has_value());
    // Exactly one executor call per request, even when name or arguments are unusable.
    ASSERT_EQ(executor.calls.size(), 1u);
    EXPECT_EQ(executor.calls[0].tool, c.wantTool);
    EXPECT_EQ(executor.calls[0].arguments, c.wantArgs);
    EXPECT_EQ(executor.calls[0].sessionID, wantSession);
  }
}

// A ping line of exactly n bytes before its line feed.
std::string pingLine(std::size_t n) {
  // Head is 31 bytes and tail 2, so n must be at least 33; pingLine(100) pads with 67 'x' bytes.
  std::string head = R"({"id":1,"method":"ping","pad":")";
  std::string tail = R"("})";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}
// The same made long by blanks in front, which are trimmed before the line is parsed.
std::string blankPing(std::size_t n) {
  // This request is 24 bytes, so blankPing(n) puts n - 24 spaces in front of it.
  std::string ping = R"({"id":1,"method":"ping"})";
  return std::string(n - ping.size(), ' ') + ping;
}

// The answer every ping with id 1 gets, one line each.
const std::string kPingAnswer = R"({"id":1,"jsonrpc":"2.0","result":{}})"
                                "\n";

// Keeps every line logged.
struct LogCapture {
  // sink and lines lock the same mutex, so reading the text never overlaps an append.
  std::mutex mu;
  std::string text;
  // ctx is the LogCapture passed to the Logger; lines may hold several log lines at once.
  static void sink(void* ctx, std::string_view lines) {
    auto* self = static_cast<LogCapture*>(ctx);
    std::lock_guard lock(self->mu);
    self->text += lines;
  }
  std::string lines() {
    std::lock_guard lock(mu);
    return text;
  }
};

// A line over the limit is dropped with one log line naming its size (as the limit counts it:
// without its line feed and a carriage return before it), and the loop goes on.
TEST(MCPStdio, LineLengthLimit) {
  // 33554432 is 32 × 2^20 bytes, the limit the discard message reports.
  constexpr std::size_t kLimit = 33554432;
  auto discarded = [](std::size_t n) {
    return "stdio line of " + std::to_string(n) + " bytes discarded (limit 33554432 bytes)\n";
  };
  struct Case {
    std::string name;
    std::function<std::string()> input;  // made when its case runs: each is tens of megabytes
    std::string wantOut, wantLog;
  };
  // A line of exactly the limit is served, even when one carriage return follows it or input ends
  // there. Only one carriage return before the line feed is left out of the count, so the second
  // of two makes limit + 1. A line without a final line feed is still answered, and lines around a
  // discarded one still are.
  const std::vector<Case> cases = {
      {"limit, inside the message", [] { return pingLine(kLimit) + "\n"; }, kPingAnswer, ""},
      {"limit at the end of input", [] { return blankPing(kLimit); }, kPingAnswer, ""},
      {"limit and a carriage return", [] { return blankPing(kLimit) + "\r\n"; }, kPingAnswer, ""},
      {"limit and a carriage return at the end of input", [] { return blankPing(kLimit) + "\r"; },
       kPingAnswer, ""},
      {"one byte over, then a line", [] { return blankPing(kLimit + 1) + "\n" + pingLine(100) + "\n"; },
       kPingAnswer, discarded(kLimit + 1)},
      {"one byte over at the end of input", [] { return blankPing(kLimit + 1); }, "", discarded(kLimit + 1)},
      {"one byte over and a carriage return", [] { return blankPing(kLimit + 1) + "\r\n" + pingLine(100); },
       kPingAnswer, discarded(kLimit + 1)},
      {"limit and two carriage returns", [] { return blankPing(kLimit) + "\r\r\n" + pingLine(100); },
       kPingAnswer, discarded(kLimit + 1)},
      {"far over, between answered lines",
       [] {
         // More than three 64 KiB blocks over the limit, yet the log reports its exact length
         // without the carriage return.
         return pingLine(100) + "\n" + std::string(kLimit + 3 * 65536 + 5, 'y') + "\r\n" + pingLine(100) +
                "\n";
       },
       kPingAnswer + kPingAnswer, discarded(kLimit + 3 * 65536 + 5)},
      {"two over in a row",
       [] { return std::string(kLimit + 9, 'a') + "\n" + std::string(kLimit + 2, 'b') + "\n"; }, "",
       discarded(kLimit + 9) + discarded(kLimit + 2)},
  };
  // Each case has its own capture, logger and executor, so logs and calls never mix between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    base::Logger logger(&LogCapture::sink, &log, "");
    FakeExecutor executor;
    base::StopContext stop;
    // The input is built only here, so at most one case's tens of megabytes exist at a time.
    std::istringstream in(c.input());
    std::ostringstream out;
    auto st = RunMCPStdioWithBridge(stop, in, out, executor, logger);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(out.str(), c.wantOut);
    std::string lines = log.lines();
    // Each line begins with its date and time.
    std::string got;
    // Cuts each logged line at its line feed and drops the 20-byte date and time prefix; std::min
    // keeps a shorter line from slicing past its end.
    for (std::size_t at = 0; at < lines.size();) {
      std::size_t nl = lines.find('\n', at);
      std::string_view one = std::string_view(lines).substr(at, nl + 1 - at);
      got += one.substr(std::min(one.size(), std::string_view("2025/03/05 16:07:09 ").size()));
      at = nl + 1;
    }
    EXPECT_EQ(got, c.wantLog);
  }
}

// Serves one line of head, n filler bytes and tail, made as it is read, and notes how many bytes the
// process had allocated at each read.
class MadeLine : public std::streambuf {
 public:
  // The line is never stored whole: only head, tail and the filler count are kept.
  MadeLine(std::string head, std::size_t n, std::string tail)
      : head_(std::move(head)), n_(n), tail_(std::move(tail)) {}
  // The largest allocated-byte count seen at any read; it stays 0 without the address sanitizer.
  std::size_t peakAllocated = 0;

 protected:
  // Called when the reader has used the current chunk. The peak is noted first, while the loop
  // still holds what it read so far. The chunk is then filled from head, filler and tail in turn,
  // starting at at_. On the first call a 31-byte head gives 31 head bytes plus 65505 'x' bytes,
  // and the tail is skipped because the chunk is full.
  int_type underflow() override {
    notePeak();
    const std::string_view head = head_, tail = tail_;
    std::size_t size = 0;
    auto put = [&](std::size_t from, std::size_t to, auto write) {  // the part [from, to) of the line
      // Skips a part that at_ has passed or not yet reached, or when the chunk is already full.
      if (at_ < from || at_ >= to || size == chunk_.size()) return;
      // Copies what is left of this part or the free space in the chunk, whichever is smaller; at_
      // - from is the offset inside the part.
      std::size_t n = std::min(to - at_, chunk_.size() - size);
      write(chunk_.data() + size, at_ - from, n);
      size += n;
      at_ += n;
    };
    put(0, head.size(), [&](char* d, std::size_t off, std::size_t n) { head.copy(d, n, off); });
    put(head.size(), head.size() + n_, [](char* d, std::size_t, std::size_t n) { std::fill_n(d, n, 'x'); });
    put(head.size() + n_, head.size() + n_ + tail.size(),
        [&](char* d, std::size_t off, std::size_t n) { tail.copy(d, n, off); });
    // Nothing was copied, so at_ is past the tail and the stream ends.
    if (size == 0) return traits_type::eof();
    // Exposes only the filled bytes and returns the first without consuming it, as underflow must.
    setg(chunk_.data(), chunk_.data(), chunk_.data() + size);
    return traits_type::to_int_type(chunk_[0]);
  }

 private:
  void notePeak() {
#if defined(__SANITIZE_ADDRESS__)
    peakAllocated = std::max(peakAllocated, __sanitizer_get_current_allocated_bytes());
#endif
  }
  std::string head_;
  std::size_t n_;
  std::string tail_;
  std::size_t at_ = 0;
  // One 64 KiB buffer reused by every read, so the source itself holds no more than this.
  std::array<char, 65536> chunk_{};
};

// A discarded line is skipped as it comes: reading it holds about the limit, not the line.
TEST(MCPStdio, DiscardedLineIsNotHeld) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the allocated bytes are counted by the address sanitizer";
#else
  // A 256 MiB filler, eight times the 32 MiB limit.
  constexpr std::size_t kLine = std::size_t{256} << 20;
  const std::string head = R"({"id":1,"method":"ping","pad":")", tail = "\"}";
  // The tail closes the long line and adds a short ping, which must still be answered after the
  // discard.
  MadeLine source(head, kLine, tail + "\n" + pingLine(100) + "\n");
  std::istream in(&source);
  std::ostringstream out;
  LogCapture log;
  base::Logger logger(&LogCapture::sink, &log, "");
  FakeExecutor executor;
  base::StopContext stop;
  // Measured just before the loop, so the difference counts only what the loop allocates while
  // reading.
  const std::size_t before = __sanitizer_get_current_allocated_bytes();
  auto st = RunMCPStdioWithBridge(stop, in, out, executor, logger);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(out.str(), kPingAnswer);
  // The reported size is head, filler and tail, the whole line without its line feed.
  EXPECT_TRUE(base::Contains(
      log.lines(), "stdio line of " + std::to_string(head.size() + kLine + tail.size()) + " bytes discarded"))
      << log.lines();
  // Growth stays under 96 MiB, three times the limit and far below the 256 MiB line, so the
  // discarded bytes are not kept.
  EXPECT_LT(source.peakAllocated - before, std::size_t{96} << 20);
#endif
}

// A tools/call request with the given id and tool name and no arguments, ending in a line feed.
std::string toolCallLine(int id, std::string_view tool) {
  return R"({"id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
         std::string(tool) + "\"}}\n";
}

// The server's own end of the road: a started server whose log fails on the stdio start line of some
// tools, which every call that passes its guards writes. The call ends with an error, not an exception.
class StdioOnServer : public ::testing::Test {
 protected:
  // Throws for the start lines of three tools and appends every other line. The start line has a
  // colon after "stdio tool call" and the exception report does not, so writing the report never
  // throws again. The checks come before the lock, so a throw never leaves the mutex held.
  static void sink(void* ctx, std::string_view lines) {
    auto* self = static_cast<StdioOnServer*>(ctx);
    if (base::Contains(lines, "stdio tool call: corvane_click ")) throw std::runtime_error("log device gone");
    // A text that holds what the call was given, and a value of no exception type.
    if (base::Contains(lines, "stdio tool call: corvane_ping "))
      throw std::runtime_error("token=hunter2 <in the arguments>");
    if (base::Contains(lines, "stdio tool call: corvane_list_tabs ")) throw 7;
    std::lock_guard lock(self->mu_);
    self->log_ += lines;
  }
  // Points the home variable at a fresh temporary directory, keeping the old value for TearDown,
  // and starts a server on two free ports with this fixture's logger.
  void SetUp() override {
    home_ = test::MakeTempDir("corvane-stdio-throw");
    if (const char* h = std::getenv(test::kHomeVar)) oldHome_ = h;
    test::SetEnv(test::kHomeVar, test::Text(home_));
    server_ = bridge::Server::New(test::FreePort(), test::FreePort(), "stdio-throw-secret", logger_);
    // Start's status is dropped; TearDown cancels stop_ and then joins this thread.
    runner_ = std::thread([this] { (void)server_->Start(stop_); });
  }
  void TearDown() override {
    // Cancel, then join, then release the server, so the server is released only after its Start
    // call has returned.
    stop_.cancel();
    if (runner_.joinable()) runner_.join();
    server_.reset();
    test::SetEnv(test::kHomeVar, oldHome_);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::filesystem::remove_all(home_, ec);
  }
  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  std::filesystem::path home_;
  std::string oldHome_;
  std::mutex mu_;
  std::string log_;
  // Uses this fixture as the sink context, so the server's log lines land in log_ through sink.
  base::Logger logger_{&StdioOnServer::sink, this, ""};
  std::shared_ptr<bridge::Server> server_;
  base::StopContext stop_;
  std::thread runner_;
};

TEST_F(StdioOnServer, ExceptionOnTheRoadEndsOnlyThatCall) {
  base::StopContext callStop;
  const base::Json args{{"selector", "#a"}};
  // Starts as a failure, so if the call throws, the message check below fails too.
  base::Result<base::Json> direct = base::Fail("not called");
  // A direct call on the server: the exception thrown by the log is turned into an "internal
  // error" result, and its text goes only to the log.
  EXPECT_NO_THROW(direct = server_->ExecuteToolForStdio(callStop, "corvane_click", args, "stdio-1"));
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().message(), "internal error");
  EXPECT_TRUE(
      base::Contains(log(), " stdio tool call corvane_click ended by an exception: log device gone\n"))
      << log();

  // Through the loop: the call is answered, and so is the next line.
  std::istringstream in(
      R"({"id":1,"method":"tools/call","params":{"name":"corvane_click","arguments":{"selector":"#a"}}})"
      "\n"
      R"({"id":2,"method":"ping"})"
      "\n");
  std::ostringstream out;
  // The same server serves as the executor here; callStop was never cancelled, so both lines are
  // read.
  auto st = RunMCPStdioWithBridge(callStop, in, out, *server_, logger_);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(out.str(), R"({"error":{"code":-32000,"message":"internal error"},"id":1,"jsonrpc":"2.0"})"
                       "\n"
                       R"({"id":2,"jsonrpc":"2.0","result":{}})"
                       "\n");
}

// What escapes a call is that call's -32000 with a fixed text; the exception's own text is only logged,
// once, and the next call is served.
TEST_F(StdioOnServer, ExceptionFromTheRoadIsAnsweredAndLogged) {
  // The ping call throws a std::runtime_error, list_tabs throws an int, and the third tool writes
  // no throwing line. Only the start of the third answer is checked, since its content comes from
  // the server.
  base::StopContext stop;
  std::istringstream in(toolCallLine(1, "corvane_ping") + toolCallLine(2, "corvane_list_tabs") +
                        toolCallLine(3, "corvane_get_optimizer_metrics"));
  std::ostringstream out;
  auto st = RunMCPStdioWithBridge(stop, in, out, *server_, logger_);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  const std::string answers = out.str();
  EXPECT_TRUE(
      answers.starts_with(R"({"error":{"code":-32000,"message":"internal error"},"id":1,"jsonrpc":"2.0"})"
                          "\n"
                          R"({"error":{"code":-32000,"message":"internal error"},"id":2,"jsonrpc":"2.0"})"
                          "\n"
                          R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":")"))
      << answers;
  // Exactly three lines, one answer per request and nothing more.
  EXPECT_EQ(std::count(answers.begin(), answers.end(), '\n'), 3) << answers;
  const std::string lines = log();
  EXPECT_TRUE(base::Contains(
      lines, " stdio tool call corvane_ping ended by an exception: token=hunter2 <in the arguments>\n"))
      << lines;
  EXPECT_TRUE(
      base::Contains(lines, " stdio tool call corvane_list_tabs ended by an exception: unknown exception\n"))
      << lines;
  // Counts each report; two means one per throwing call and none for the one that succeeded.
  std::size_t logged = 0;
  for (auto at = lines.find("ended by an exception"); at != std::string::npos;
       at = lines.find("ended by an exception", at + 1))
    ++logged;
  EXPECT_EQ(logged, 2u) << lines;
}

// A stop made before the loop starts means no line is answered, and the loop still ends with
// success.
TEST(MCPStdio, StopsAtTheNextLineAfterTheStop) {
  FakeExecutor executor;
  base::StopContext stop;
  stop.cancel();
  Outcome r = run("{\"id\":1,\"method\":\"initialize\"}\n", executor, stop);
  EXPECT_TRUE(r.status.has_value());
  EXPECT_EQ(r.out, "");
}

// With badbit set, writing the ping answer fails, so the loop returns an error before it reads the
// tools/call line.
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
