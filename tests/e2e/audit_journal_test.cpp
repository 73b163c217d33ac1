// The action journal on the real binary: a finished call of a known tool leaves one masked line in
// ~/.corvane/audit and one "audit:" log line, a call of an unknown tool leaves neither, and a home
// where the journal cannot be made leaves the server running without one.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "e2e/support/fake_extension.hpp"
#include "e2e/support/mcp_client.hpp"
#include "e2e/support/process.hpp"

namespace corvane::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSecret = "e2e-audit-journal-secret";

struct Core {
  std::unique_ptr<Process> proc;
  int wsPort = FreeTCPPort(), httpPort = FreeTCPPort();

  bool start(const std::string& home, std::string_view mode) {
    ProcessOptions opts{.args = {std::string(mode)}};
    opts.env = {{"HOME", home},
                {"CORVANE_SHARED_SECRET", std::string(kSecret)},
                {"CORVANE_EXTENSION_WS_PORT", std::to_string(wsPort)},
                {"CORVANE_MCP_HTTP_PORT", std::to_string(httpPort)}};
    auto p = Process::Start(CoreBinary(), std::move(opts));
    if (!p) return false;
    proc = std::move(*p);
    return proc->WaitForStderr("MCP HTTP SSE server listening");
  }
};

std::vector<base::Json> JournalLines(const fs::path& dir) {
  std::vector<base::Json> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) out.push_back(*base::ParseJSON(line));
  }
  return out;
}

class AuditJournalE2E : public ::testing::TestWithParam<std::string_view> {
 protected:
  bool http() const { return GetParam() == "start"; }
};

INSTANTIATE_TEST_SUITE_P(Transports, AuditJournalE2E, ::testing::Values("start", "serve"),
                         [](const auto& info) { return info.param == "start" ? "Http" : "Stdio"; });

TEST_P(AuditJournalE2E, KnownCallsAreJournaledMaskedUnknownOnesNot) {
  TempDir home;
  Core core;
  ASSERT_TRUE(core.start(home.str(), GetParam())) << (core.proc ? core.proc->Stderr() : "no process");
  FakeExtension ext{std::string(kSecret)};
  ASSERT_TRUE(ext.connectWithHello(static_cast<std::uint16_t>(core.wsPort)));
  ASSERT_TRUE(core.proc->WaitForStderr("extension authenticated")) << core.proc->Stderr();

  const HeaderList auth = {{"Authorization", "Bearer " + std::string(kSecret)}};
  std::unique_ptr<SseStream> sse;
  if (http()) {
    auto s = SseStream::Open(core.httpPort, auth);
    ASSERT_TRUE(s) << s.error().message();
    sse = std::move(*s);
  }
  // One call; true once its answer with this id has arrived.
  auto call = [&](int id, std::string_view params) {
    std::string msg = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                      R"(,"method":"tools/call","params":)" + std::string(params) + "}";
    if (!http()) return core.proc->Write(msg + "\n") && core.proc->NextStdoutLine().has_value();
    auto posted = HttpCall(core.httpPort, "POST", sse->messagesPath(), auth, msg);
    if (!posted || posted->status != 202) return false;
    while (auto ev = sse->nextEvent()) {
      if (auto v = base::ParseJSON(ev->data); v && (*v)["id"] == id) return true;
    }
    return false;
  };

  ASSERT_TRUE(call(1, R"({"name":"corvane_no_such_tool","arguments":{}})"));
  ASSERT_TRUE(call(2, R"({"name":"corvane_type_text","arguments":{"selector":"#q","text":"secret words"}})"));
  ASSERT_TRUE(core.proc->WaitForStderr("audit: {")) << core.proc->Stderr();

  const std::string sessionID = http() ? sse->sessionID() : "stdio-" + std::to_string(core.proc->pid());
  // Stopping closes the journal, which writes everything queued first.
  sse.reset();
  ext.close();
  if (http()) core.proc->Interrupt();
  else core.proc->CloseStdin();
  ASSERT_EQ(core.proc->Wait(), 0) << core.proc->Stderr();

  const std::string log = core.proc->Stderr();
  EXPECT_EQ(log.find("\"action\":\"corvane_no_such_tool\""), std::string::npos) << log;
  std::size_t auditLines = 0;
  for (std::size_t at = log.find(" audit: {"); at != std::string::npos; at = log.find(" audit: {", at + 1))
    ++auditLines;
  EXPECT_EQ(auditLines, 1u) << log;
  EXPECT_EQ(log.find("secret words"), std::string::npos) << "the typed text never reaches the log";

  auto lines = JournalLines(home.path() / ".corvane" / "audit");
  ASSERT_EQ(lines.size(), 1u);
  const base::Json& e = lines[0];
  EXPECT_EQ(e["action"], "corvane_type_text");
  EXPECT_EQ(e["source"], http() ? "sse" : "stdio");
  EXPECT_EQ(e["status"], "ok");
  EXPECT_EQ(e["keyChanged"], "#q");
  EXPECT_EQ(*base::Write(e["newState"]), R"({"selector":"#q","text":"[MASKED length=12]"})");
  EXPECT_EQ(e["sessionId"], sessionID);
  EXPECT_TRUE(e["replayHint"].is_string());
  EXPECT_TRUE(e["durationMs"].is_number());
}

TEST(AuditJournalDisabled, AHomeWithoutRoomForTheJournalOnlyWarns) {
  TempDir home;
  std::ofstream(home.path() / ".corvane").close();  // a file where the data directory should be
  Core core;
  ASSERT_TRUE(core.start(home.str(), "start")) << (core.proc ? core.proc->Stderr() : "no process");
  auto warning = core.proc->Stderr().find("warning: audit journal disabled: create audit directory: ");
  auto startLine = core.proc->Stderr().find("starting bridge ");
  ASSERT_NE(warning, std::string::npos) << core.proc->Stderr();
  EXPECT_LT(warning, startLine);
  core.proc->Interrupt();
  EXPECT_EQ(core.proc->Wait(), 0) << core.proc->Stderr();
}

}  // namespace
}  // namespace corvane::e2e
