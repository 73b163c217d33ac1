#include "bridge/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/json.hpp"
#include "base/logger.hpp"
#include "base/stop.hpp"
#include "bridge/audit_journal.hpp"
#include "bridge/server_impl.hpp"
#include "bridge/slot_state.hpp"
#include "bridge/snapshot_diff.hpp"
#include "bridge/sse.hpp"
#include "bridge/tool_optimizer.hpp"
#include "bridge/visual_checkpoint.hpp"
#include "support/free_port.hpp"
#include "support/portable.hpp"
#include "support/wait.hpp"

namespace corvane::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void Discard(void*, std::string_view) {}

// A server with its journal under a home of its own, started on a thread of the test.
class ServerStop : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = corvane::test::MakeTempDir("corvane-server-stop");
    if (const char* h = std::getenv(corvane::test::kHomeVar)) oldHome_ = h;
    corvane::test::SetEnv(corvane::test::kHomeVar, corvane::test::Text(home_));
    server_ =
        Server::New(corvane::test::FreePort(), corvane::test::FreePort(), "server-stop-secret", logger_);
    ASSERT_NE(server_->impl().auditJournal, nullptr);
    runner_ = std::thread([this] { result_ = server_->Start(stop_); });
  }
  void TearDown() override {
    stop_.cancel();
    if (runner_.joinable()) runner_.join();
    server_.reset();
    corvane::test::SetEnv(corvane::test::kHomeVar, oldHome_);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  // Every line of every journal file.
  std::string journalText() const {
    std::string all;
    for (const auto& e : fs::directory_iterator(home_ / ".corvane" / "audit")) {
      std::ifstream f(e.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(f), {});
    }
    return all;
  }

  fs::path home_;
  std::string oldHome_;
  base::Logger logger_{&Discard, nullptr};
  std::shared_ptr<Server> server_;
  base::StopContext stop_;
  base::Status result_;
  std::thread runner_;
};

// An answered call's journal task that has not run yet when the stop comes: the stop lets it write
// before the journal closes. (Serve mode ends the process right after, and with it the pool's queue.)
TEST_F(ServerStop, AJournalTaskAlreadyStartedWritesBeforeTheJournalCloses) {
  ServerImpl& impl = server_->impl();
  std::atomic<bool> wrote{false};
  // The task runs once the stop has begun: its timer never ends by itself, the stop cancels it.
  boost::asio::steady_timer later(impl.ioc, std::chrono::hours(1));
  later.async_wait([&, task = ServerImpl::JournalTask(impl)](const boost::system::error_code&) {
    impl.writeAuditEntry(
        {.toolName = "corvane_list_tabs", .result = "[]", .sessionID = "stdio-1", .source = "stdio"});
    wrote = true;
  });
  stop_.onStop([&] { boost::asio::post(impl.ioc, [&] { later.cancel(); }); });
  stop_.cancel();
  runner_.join();
  EXPECT_TRUE(result_) << result_.error().message();
  EXPECT_TRUE(wrote.load()) << "the stop closed the journal before the task wrote";
  // A failed stop leaves the task to run against this test's frame: it is waited for.
  corvane::test::WaitUntil([&] { return wrote.load(); });
  EXPECT_NE(journalText().find(R"("action":"corvane_list_tabs")"), std::string::npos) << journalText();
}

// The record's tool-call state, without listeners, its journal under a home of its own.
class SessionRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = corvane::test::MakeTempDir("corvane-session-release");
    if (const char* h = std::getenv(corvane::test::kHomeVar)) oldHome_ = h;
    corvane::test::SetEnv(corvane::test::kHomeVar, corvane::test::Text(home_));
    impl_ = std::make_unique<ServerImpl>(Config{0, 0, "session-release-secret"}, logger_);
  }
  void TearDown() override {
    impl_.reset();
    corvane::test::SetEnv(corvane::test::kHomeVar, oldHome_);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // Who keeps state: an SSE session (by its id, or by its transport label and id), an owner key that calls
  // name, or the stdio session.
  struct Holder {
    std::string label, id;
  };
  // One store: how the road writes a holder's entry, and whether it is still there.
  struct Store {
    std::string_view name;
    std::function<void(ServerImpl&, const Holder&)> write;
    std::function<bool(ServerImpl&, const Holder&)> kept;
  };
  static std::vector<Store> stores() {
    return {
        {"message window",
         [](ServerImpl& s, const Holder& h) {
           for (int i = 0; i < kMessageRateLimit; ++i) s.sseSessions.admitMessage(h.id);
         },
         // A full window refuses the next message; a forgotten one opens a new window.
         [](ServerImpl& s, const Holder& h) { return !s.sseSessions.admitMessage(h.id).allowed; }},
        {"snapshot baseline",
         [](ServerImpl& s, const Holder& h) {
           ASSERT_TRUE(
               s.snapshotBaselines->storeSnapshotBaseline(h.id, base::Json{{"url", "https://a.test/"}}));
         },
         [](ServerImpl& s, const Holder& h) {
           return s.snapshotBaselines->getStoredSnapshotBaseline(h.id) != nullptr;
         }},
        {"optimizer",
         [](ServerImpl& s, const Holder& h) {
           s.optimizerRegistry->Get(h.id).TrackToolCall("corvane_snapshot");
         },
         [](ServerImpl& s, const Holder& h) {
           return s.optimizerRegistry->Get(h.id).GetSummary()["totalCalls"] == 1;
         }},
        {"current slot",
         // Every holder has the same slot as its current one: the slot outlives a released key.
         [](ServerImpl& s, const Holder& h) { s.slotState->RememberSlot(h.id, "work", 12, 3, 0, ""); },
         [](ServerImpl& s, const Holder& h) {
           auto slot = s.slotState->GetSlot(s.slotState->GetCurrentSlot(h.id));
           return slot && slot->TabID == 12;
         }},
        {"checkpoint pages",
         [](ServerImpl& s, const Holder& h) {
           s.baselineTracker->RecordBaseline(h.label + ":" + h.id, "https://a.test/");
         },
         [](ServerImpl& s, const Holder& h) {
           return s.baselineTracker->HasBaseline(h.label + ":" + h.id, "https://a.test/");
         }},
    };
  }
  const Holder ended{std::string(kHTTPTransportLabel), "0123456789abcdef0123456789abcdef"};
  const Holder open{std::string(kHTTPTransportLabel), "fedcba9876543210fedcba9876543210"};
  const Holder owner{std::string(kHTTPTransportLabel), "owner-key-1"};
  const Holder stdio{"stdio", "stdio-4242"};

  void writeAll(const Holder& h) {
    for (const auto& store : stores()) store.write(*impl_, h);
  }
  // The stores that still hold the holder's entry.
  std::vector<std::string_view> keptFor(const Holder& h) {
    std::vector<std::string_view> out;
    for (const auto& store : stores())
      if (store.kept(*impl_, h)) out.push_back(store.name);
    return out;
  }
  static std::vector<std::string_view> all() {
    std::vector<std::string_view> out;
    for (const auto& store : stores()) out.push_back(store.name);
    return out;
  }

  fs::path home_;
  std::string oldHome_;
  base::Logger logger_{&Discard, nullptr};
  std::unique_ptr<ServerImpl> impl_;
};

TEST_F(SessionRelease, OnlyTheEndedSessionsEntriesGo) {
  for (const auto& h : {ended, open, owner, stdio}) writeAll(h);
  impl_->releaseSessionStateNow(ended.id);
  struct Case {
    std::string_view name;
    const Holder& holder;
    std::vector<std::string_view> kept;
  };
  const Case cases[] = {
      {"the ended session", ended, {}},
      {"another session", open, all()},
      {"an owner key", owner, all()},
      {"the stdio session", stdio, all()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keptFor(c.holder), c.kept);
  }
  // Releasing again, or a session that kept nothing, changes nothing.
  impl_->releaseSessionStateNow(ended.id);
  impl_->releaseSessionStateNow("00000000000000000000000000000000");
  EXPECT_EQ(keptFor(open), all());
}

// A call still running when its stream ends may write afterwards: its session's state goes once that
// call lets the session go, and not before, while the call may still use it.
TEST_F(SessionRelease, TheLastHolderOfAnEndedSessionReleasesIt) {
  struct Case {
    std::string_view name;
    bool callOutlivesStream;
  };
  for (const Case c : {Case{"nothing else holds it", false}, Case{"a call outlives the stream", true}}) {
    SCOPED_TRACE(c.name);
    auto session = std::make_shared<SseSession>(ended.id, impl_->ioc.get_executor());
    writeAll(ended);
    std::shared_ptr<SseSession> call = c.callOutlivesStream ? session : nullptr;
    impl_->releaseSessionState(*session);
    session.reset();  // the stream is done with it
    if (call) {
      EXPECT_EQ(keptFor(ended), all()) << "released under a call that still runs";
      writeAll(ended);  // what the call digests after the stream ended
      call.reset();
    }
    EXPECT_EQ(keptFor(ended), std::vector<std::string_view>{});
  }
}

// A task that the context still holds when the record goes is destroyed while the rest of the record
// stands: a journal task dropped unrun reaches the record's count of journal tasks as it goes.
TEST_F(SessionRelease, ATaskDroppedUnrunGoesWhileTheRecordStands) {
  struct Probe {
    ServerImpl* impl;
    bool* sawJournal;
    Probe(ServerImpl* i, bool* saw) : impl(i), sawJournal(saw) {}
    Probe(Probe&& o) noexcept : impl(std::exchange(o.impl, nullptr)), sawJournal(o.sawJournal) {}
    ~Probe() {
      // A journal already destroyed is a use after free, a pointer already cleared a null one.
      if (impl) *sawJournal = !impl->auditJournal->dir().empty();
    }
  };
  ASSERT_NE(impl_->auditJournal, nullptr);
  bool sawJournal = false;
  boost::asio::post(impl_->ioc,
                    [task = ServerImpl::JournalTask(*impl_), probe = Probe(impl_.get(), &sawJournal)] {});
  impl_.reset();  // the context is never run
  EXPECT_TRUE(sawJournal) << "the task was destroyed after the parts of the record";
}

// A call's task that the context still holds when the record goes: letting its session go then touches
// nothing, as the record is going.
TEST_F(SessionRelease, ASessionLetGoAsTheRecordIsDestroyedReleasesNothing) {
  writeAll(ended);
  writeAll(open);  // the limiter's table has room allocated
  auto session = std::make_shared<SseSession>(ended.id, impl_->ioc.get_executor());
  impl_->releaseSessionState(*session);
  boost::asio::post(impl_->ioc, [call = session] {});  // never run: the context is not run
  session.reset();
  impl_.reset();  // sanitizers report a use of the destroyed state here
}

}  // namespace
}  // namespace corvane::bridge
