// What the real binary keeps for an MCP SSE session once its stream has ended: nothing that grows with
// the sessions a client opened and closed. No route reads another session's state, so the core's resident
// memory is the witness: each session's call leaves a large snapshot baseline, and a second wave of
// sessions after a warm first one must not grow the core by anything near what those baselines hold.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "e2e/support/core.hpp"
#include "e2e/support/fake_extension.hpp"
#include "e2e/support/mcp_client.hpp"
#include "e2e/support/process.hpp"

namespace corvane::e2e {
namespace {

constexpr char kSecret[] = "session-release-e2e-secret";
// Each session's snapshot: a page text of this size, which its baseline keeps a copy of.
constexpr std::size_t kPageText = 512 * 1024;
constexpr int kSessionsPerWave = 32;

// Lets the fake's snapshot replies go one at a time, when the test says so; everything goes once it is
// destroyed, so the fake's thread never stays stuck.
class ReplyGate {
 public:
  ~ReplyGate() { openAll(); }
  void openOne() {
    std::lock_guard lock(mu_);
    ++open_;
    cv_.notify_all();
  }
  void openAll() {
    std::lock_guard lock(mu_);
    all_ = true;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return all_ || open_ > 0; });
    if (open_ > 0) --open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int open_ = 0;
  bool all_ = false;
};

class SessionRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sanitizer's allocator would hold every freed block back for a while (its quarantine), which hides
    // a release from the process's memory; elsewhere the option means nothing.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    asan += std::string(asan.empty() ? "" : ":") + "quarantine_size_mb=0";
    auto started = StartCore(home, {.secret = kSecret, .env = {{"ASAN_OPTIONS", asan}}});
    ASSERT_TRUE(started) << started.error().message();
    core = std::move(started->proc);
    port = started->httpPort;
    ASSERT_TRUE(WaitForHttpPort(port)) << "the HTTP port never opened";
    if (!core->ResidentBytes()) GTEST_SKIP() << "the core's resident memory cannot be read here";

    const std::string snapshot =
        R"({"success":true,"url":"https://a.test/","pageText":")" + std::string(kPageText, 'x') + R"("})";
    ext = std::make_unique<FakeExtension>(kSecret);
    ext->setScript([this, snapshot](const ReceivedRequest&) {
      gate.pass();
      return FakeReply::Result(snapshot);
    });
    ASSERT_TRUE(ext->connectWithHello(static_cast<std::uint16_t>(started->wsPort)));
    ASSERT_TRUE(core->WaitForStderr("extension authenticated")) << core->Stderr();
  }
  void TearDown() override {
    gate.openAll();
    if (ext) ext->close();
    if (core && !core->Exited()) {
      core->Interrupt();
      EXPECT_EQ(core->Wait(), 0) << core->Stderr();
    }
  }

  static HeaderList auth() { return {{"Authorization", std::string("Bearer ") + kSecret}}; }

  // One session: its stream, a snapshot call, and the stream's end, before the answer or after it. Returns
  // once the core is done with the call.
  void runSession(bool closeBeforeAnswer) {
    auto s = SseStream::Open(port, auth());
    ASSERT_TRUE(s) << s.error().message();
    const std::string id = (*s)->sessionID();
    const std::size_t asked = ext->requests().size();
    auto r =
        HttpCall(port, "POST", (*s)->messagesPath(), auth(),
                 R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"corvane_snapshot"}})");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->status, 202);
    ASSERT_TRUE(ext->waitForRequests(asked + 1));
    if (closeBeforeAnswer) {
      (*s)->close();
      ASSERT_TRUE(core->WaitForStderr("MCP session closed: " + id)) << core->Stderr();
      gate.openOne();
      // The answer finds the stream gone once the baseline has been stored.
      ASSERT_TRUE(core->WaitForStderr("SSE session " + id + " closed, dropping message")) << core->Stderr();
    } else {
      gate.openOne();
      auto answer = (*s)->nextEvent();
      ASSERT_TRUE(answer);
      ASSERT_NE(answer->data.find(R"("id":1)"), std::string::npos) << answer->data.substr(0, 200);
      (*s)->close();
      ASSERT_TRUE(core->WaitForStderr("MCP session closed: " + id)) << core->Stderr();
    }
  }

  // The core's growth over one wave of sessions.
  std::int64_t wave(bool closeBeforeAnswer) {
    const auto before = core->ResidentBytes();
    for (int i = 0; i < kSessionsPerWave; ++i) {
      runSession(closeBeforeAnswer);
      if (::testing::Test::HasFatalFailure()) return 0;
    }
    const auto after = core->ResidentBytes();
    EXPECT_TRUE(before && after);
    return before && after ? static_cast<std::int64_t>(*after) - static_cast<std::int64_t>(*before) : 0;
  }

  TempDir home;
  int port = 0;
  std::unique_ptr<Process> core;
  ReplyGate gate;
  std::unique_ptr<FakeExtension> ext;
};

TEST_F(SessionRelease, EndedSessionsKeepNoSnapshotBaseline) {
  struct Case {
    std::string_view name;
    bool closeBeforeAnswer;
  };
  // Kept, the baselines of one wave hold kSessionsPerWave * kPageText bytes (16 MiB); a quarter of that is
  // far above what a wave moves otherwise, and far below what a kept baseline per session adds.
  constexpr std::int64_t kBound = kSessionsPerWave * static_cast<std::int64_t>(kPageText) / 4;
  for (const Case c : {Case{"closed after the answer", false}, Case{"closed while the call waits", true}}) {
    SCOPED_TRACE(c.name);
    wave(c.closeBeforeAnswer);  // warms the allocator up
    ASSERT_FALSE(HasFatalFailure());
    const std::int64_t grown = wave(c.closeBeforeAnswer);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_LT(grown, kBound) << "the core grew by " << grown / 1024 << " KiB over " << kSessionsPerWave
                             << " ended sessions";
  }
}

}  // namespace
}  // namespace corvane::e2e
