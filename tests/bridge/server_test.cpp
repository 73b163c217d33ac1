#include "bridge/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "base/logger.hpp"
#include "base/stop.hpp"
#include "bridge/server_impl.hpp"
#include "support/free_port.hpp"
#include "support/portable.hpp"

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
  boost::asio::steady_timer later(impl.ioc, 300ms);
  later.async_wait([&, task = ServerImpl::JournalTask(impl)](const boost::system::error_code&) {
    impl.writeAuditEntry(
        {.toolName = "corvane_list_tabs", .result = "[]", .sessionID = "stdio-1", .source = "stdio"});
    wrote = true;
  });
  stop_.cancel();
  runner_.join();
  EXPECT_TRUE(result_) << result_.error().message();
  EXPECT_TRUE(wrote.load()) << "the stop closed the journal before the task wrote";
  // A failed stop leaves the task to run against this test's frame: it is waited for.
  for (int i = 0; i < 500 && !wrote; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(journalText().find(R"("action":"corvane_list_tabs")"), std::string::npos) << journalText();
}

}  // namespace
}  // namespace corvane::bridge
