// The real binary's command table: exit statuses, what goes to which stream, the fatal line, and
// the interrupt in server and serve mode.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/json.hpp"
#include "e2e/support/core.hpp"
#include "e2e/support/mcp_client.hpp"
#include "e2e/support/process.hpp"
#include "support/portable.hpp"

namespace corvane::e2e {
namespace {

// The usage text opens with these lines, so the test expects it as a prefix: on standard output
// for "--help" and on standard error for an unknown command.
constexpr std::string_view kUsageFirstLine = "Corvane core\n\nUsage:\n";
// Regex for the stamp that starts every log line: a four-digit year, slash-separated month and
// day, a colon-separated time, then "corvane-core " before the message.
constexpr char kLogStamp[] = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d corvane-core )";

class CoreCommands : public ::testing::Test {
 protected:
  // Started with a temporary home and none of the CORVANE_ variables of the test's environment.
  std::unique_ptr<Process> start(std::vector<std::string> args, Environment env = {}) {
    // No ports are requested and the ready line is empty, so commands that exit at once can be
    // started through the same helper as the servers.
    auto core =
        StartCore(home, {.args = std::move(args), .ports = false, .env = std::move(env), .readyLine = ""});
    // EXPECT is used rather than ASSERT because this helper returns a value; on failure it returns
    // nullptr, and each caller stops on its own ASSERT_TRUE(p).
    EXPECT_TRUE(core) << core.error().message();
    return core ? std::move(core->proc) : nullptr;
  }
  // Expected path of the shared-secret file under the temporary home, which the fatal message
  // quotes twice.
  std::string secretPath() const { return test::Text(home.path() / ".corvane" / "corvane.shared.json"); }

  TempDir home;
};

TEST_F(CoreCommands, OneShotCommands) {
  struct C {
    std::string_view name;
    std::vector<std::string> args;
    int status;
    std::string stdoutPrefix, stderrPrefix, fatal;  // fatal: the message after "fatal: ", if any
  };
  // An empty stdoutPrefix means standard output must be empty, while an empty stderrPrefix leaves
  // standard error unchecked except for the fatal line.
  const C cases[] = {
      {"version",
       {"version"},
       0,
       "corvane-core version 4.0.0 " + std::string(test::kPlatform) + " native\n",
       "",
       ""},
      {"help", {"--help"}, 0, std::string(kUsageFirstLine), "", ""},
      {"upper-case word",
       {"HELP"},
       1,
       "",
       std::string(kUsageFirstLine),
       "unknown corvane-core command: HELP"},
      {"capitalised start",
       {"Start"},
       1,
       "",
       std::string(kUsageFirstLine),
       "unknown corvane-core command: Start"},
      {"empty word", {""}, 1, "", std::string(kUsageFirstLine), "unknown corvane-core command: "},
      {"serve with another transport",
       {"serve", "--transport", "STDIO"},
       1,
       "",
       "",
       "corvane-core only supports --transport stdio in this phase"},
      {"serve with an undefined flag",
       {"serve", "--port", "1"},
       1,
       "",
       "flag provided but not defined: -port\n",
       "flag provided but not defined: -port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = start(c.args);
    ASSERT_TRUE(p);
    // Closing standard input first means no case can block waiting for input, including the two
    // "serve" cases.
    p->CloseStdin();
    ASSERT_EQ(p->Wait(), c.status) << p->Stderr();
    // substr compares only the first prefix-length characters; if the output is shorter, substr
    // returns all of it and the comparison fails.
    EXPECT_EQ(p->Stdout().substr(0, c.stdoutPrefix.size()), c.stdoutPrefix);
    if (c.stdoutPrefix.empty()) {
      EXPECT_EQ(p->Stdout(), "");
    }
    EXPECT_EQ(p->Stderr().substr(0, c.stderrPrefix.size()), c.stderrPrefix);
    if (!c.fatal.empty()) {
      // The fatal line is the last line of standard error.
      std::string err = p->Stderr();
      ASSERT_FALSE(err.empty());
      // The search starts two characters before the end, so the trailing newline of the last line
      // is skipped. For "a\nb\n" (size 4) it finds the newline at index 1, and last becomes "b\n".
      // With no earlier newline, the whole text is used.
      auto start = err.rfind('\n', err.size() - 2);
      std::string last = err.substr(start == std::string::npos ? 0 : start + 1);
      // FullMatch with a quoted message requires the last line to be exactly stamp, "fatal: ",
      // message and newline. For the undefined-flag case, standard error therefore both starts
      // with the flag error and ends with the stamped fatal line.
      EXPECT_TRUE(RE2::FullMatch(last, std::string(kLogStamp) + "fatal: " + RE2::QuoteMeta(c.fatal) + "\n"))
          << last;
    }
  }
}

TEST_F(CoreCommands, StatusLineIsOneJSONObject) {
  auto p = start({"status"});
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Wait(), 0);
  auto line = p->NextStdoutLine();
  ASSERT_TRUE(line);
  auto v = base::ParseJSON(*line);
  ASSERT_TRUE(v) << *line;
  ASSERT_TRUE(v->is_object());
  // The object must have exactly five members, although only two of them are checked by value.
  EXPECT_EQ(v->size(), 5u);
  EXPECT_EQ((*v)["status"], "corvane-core-running");
  EXPECT_EQ((*v)["runtime"], "native");
  // Standard output must hold this single line and its newline, with nothing before or after it.
  EXPECT_EQ(p->Stdout(), *line + "\n");
}

TEST_F(CoreCommands, ServerModeWithoutASecretStopsBeforeListening) {
  // No arguments and "start extra" both reach server mode; the extra word does not change the
  // outcome.
  for (auto args : {std::vector<std::string>{}, {"start", "extra"}}) {
    auto p = start(args);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->Wait(), 1);
    std::string want = "fatal: load shared secret from " + secretPath() +
                       ": Missing Corvane shared secret. Run corvane setup first: " + secretPath() + "\n";
    // FullMatch over all of standard error means this stamped line is the only output, so nothing
    // was logged about listening.
    EXPECT_TRUE(RE2::FullMatch(p->Stderr(), std::string(kLogStamp) + RE2::QuoteMeta(want))) << p->Stderr();
  }
}

// Notepad and Windows PowerShell 5 save the secret file with a UTF-8 byte order mark.
TEST_F(CoreCommands, ServerModeReadsASecretFileWithAByteOrderMark) {
  std::filesystem::create_directories(home.path() / ".corvane");
  // Binary mode keeps the byte order mark and the "\r\n" ending on disk exactly as written.
  std::ofstream(home.path() / ".corvane" / "corvane.shared.json", std::ios::binary)
      << "\xEF\xBB\xBF{\"sharedSecret\":\"bom-secret\"}\r\n";
  // The secret is left unset here, so the core has only the file to read it from.
  auto core = StartCore(home, {.secret = std::nullopt});
  ASSERT_TRUE(core) << core.error().message();

  // Admission with "bom-secret" shows the secret was read despite the leading mark and the
  // trailing carriage return.
  auto admitted = SseStream::Open(core->httpPort, {{"Authorization", "Bearer bom-secret"}});
  EXPECT_TRUE(admitted) << admitted.error().message() << "\n" << core->proc->Stderr();
  // Assigning a failure replaces the open stream, which releases the SSE connection.
  admitted = base::Fail("closed");  // the stream ends before the core
  core->proc->Interrupt();
  EXPECT_EQ(core->proc->Wait(), 0) << core->proc->Stderr();
}

TEST_F(CoreCommands, InterruptStopsTheServerWithStatusZero) {
  int ws = FreeTCPPort(), http = FreeTCPPort();
  // The values carry spaces and a leading '+', and the expected log line shows how they are read:
  // the HTTP port is printed without '+', and "dev mode" is kept with its inner space.
  auto p = start({"start"}, {{"CORVANE_SHARED_SECRET", " test-secret "},
                             {"CORVANE_EXTENSION_WS_PORT", std::to_string(ws)},
                             {"CORVANE_MCP_HTTP_PORT", "+" + std::to_string(http)},
                             {"CORVANE_CORE_RUNTIME_MODE", "dev mode"}});
  ASSERT_TRUE(p);
  auto line = p->WaitForStderrLine("starting bridge");
  ASSERT_TRUE(line) << p->Stderr();
  EXPECT_TRUE(RE2::FullMatch(
      *line, std::string(kLogStamp) + RE2::QuoteMeta("starting bridge ws=127.0.0.1:" + std::to_string(ws) +
                                                     " http=127.0.0.1:" + std::to_string(http) +
                                                     " runtime_mode=dev mode native_host=com.corvane.core")))
      << *line;
  // Waiting for the listening line makes sure the interrupt reaches a running server and not one
  // still starting up.
  ASSERT_TRUE(p->WaitForStderr("MCP HTTP SSE server listening on 127.0.0.1:" + std::to_string(http)));
  // Two interrupts in a row: the second must not end the process by itself.
  ASSERT_TRUE(p->Interrupt());
  // The result is ignored because the process may already be exiting when the second signal is
  // sent.
  p->Interrupt();
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
  EXPECT_EQ(p->Stderr().find("fatal"), std::string::npos) << p->Stderr();
}

TEST_F(CoreCommands, ListenerFailureIsFatal) {
  // Giving both listeners the same port makes one of them fail to bind; the regex below accepts
  // either one.
  int port = FreeTCPPort();
  auto p = start({}, {{"CORVANE_SHARED_SECRET", "s"},
                      {"CORVANE_EXTENSION_WS_PORT", std::to_string(port)},
                      {"CORVANE_MCP_HTTP_PORT", std::to_string(port)}});
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Wait(), 1);
  EXPECT_TRUE(RE2::PartialMatch(p->Stderr(), R"(corvane-core fatal: (ws|http) listen: )")) << p->Stderr();
}

TEST_F(CoreCommands, ServeEndsWithItsInput) {
  int ws = FreeTCPPort(), http = FreeTCPPort();
  // The spaces around "stdio" are accepted, since the session below answers and exits with status
  // 0.
  auto p = start({"serve", "--transport= stdio "}, {{"CORVANE_SHARED_SECRET", "test-secret"},
                                                    {"CORVANE_EXTENSION_WS_PORT", std::to_string(ws)},
                                                    {"CORVANE_MCP_HTTP_PORT", std::to_string(http)}});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Write(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
                       "\n"));
  auto reply = p->NextStdoutLine();
  ASSERT_TRUE(reply) << p->Stderr();
  EXPECT_NE(reply->find(R"("protocolVersion":"2024-11-05")"), std::string::npos) << *reply;
  // End of input alone ends serve mode, and the exit status is 0.
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
  EXPECT_EQ(p->Stderr().find("starting bridge"), std::string::npos) << "serve mode logs no start-up line";
}

TEST_F(CoreCommands, ServeSurvivesAListenerFailure) {
  int port = FreeTCPPort();
  auto p = start({"serve"}, {{"CORVANE_SHARED_SECRET", "test-secret"},
                             {"CORVANE_EXTENSION_WS_PORT", std::to_string(port)},
                             {"CORVANE_MCP_HTTP_PORT", std::to_string(port)}});
  ASSERT_TRUE(p);
  // Both listeners share one port, so the bridge fails, yet the stdio side keeps answering, as the
  // reply below shows.
  ASSERT_TRUE(p->WaitForStderrLine("bridge server stopped with error: ")) << p->Stderr();
  ASSERT_TRUE(p->Write(R"({"jsonrpc":"2.0","id":"a","method":"nope"})"
                       "\n"));
  auto reply = p->NextStdoutLine();
  ASSERT_TRUE(reply) << p->Stderr();
  // An unknown method gets a "Method not found" reply instead of ending the process.
  EXPECT_NE(reply->find("Method not found: nope"), std::string::npos) << *reply;
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
}

}  // namespace
}  // namespace corvane::e2e
