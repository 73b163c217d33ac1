#include "bridge/io_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "platform/platform.hpp"
#include "support/wait.hpp"

namespace corvane::bridge {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Short looks and windows, so that joining and leaving happen within a test's patience.
IoPoolSettings Quick(std::size_t maxThreads) {
  IoPoolSettings s;
  s.maxThreads = maxThreads;
  s.lagLimit = 2ms;
  s.fastTick = 1ms;
  s.slowTick = 4ms;
  s.window = 20ms;
  return s;
}

// A one-way gate a handler can wait at, bounded.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds bound = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, bound, [&] { return open; });
  }
};

// The pool is the fixture's, so that a failed assertion still stops the io_context before the pool joins
// its threads, instead of hanging on a work guard.
struct PoolFixture : ::testing::Test {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::optional<IoPool> pool;
  IoPool& Start(const IoPoolSettings& settings) {
    pool.emplace(ioc, settings);
    pool->start();
    return *pool;
  }
  void TearDown() override {
    work.reset();
    ioc.stop();
    pool.reset();
  }
};

TEST_F(PoolFixture, AQuietPoolServesOnOneThread) {
  // A loaded machine may hold the thread back for a while; only work that waits far longer calls a thread.
  IoPoolSettings settings = Quick(4);
  settings.lagLimit = 500ms;
  IoPool& pool = Start(settings);
  std::mutex mu;
  std::set<std::thread::id> seen;
  // One short handler at a time, each noted as a request: nothing ever waits for a thread.
  for (int i = 0; i < 200; ++i) {
    pool.noteActivity();
    Gate done;
    asio::post(ioc, [&] {
      {
        std::lock_guard lock(mu);
        seen.insert(std::this_thread::get_id());
      }
      done.release();
    });
    ASSERT_TRUE(done.wait());
  }
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(pool.running(), 1u);
}

TEST_F(PoolFixture, WorkThatWaitsCallsAThreadInAndItLeavesAfterwards) {
  IoPool& pool = Start(Quick(3));
  // The first handler holds the one running thread until the second has run: only a thread that joined can
  // run the second. (How many run right after is no proof: the one that joined may already have left.)
  Gate second;
  std::atomic<bool> released{false};
  std::thread::id first, other;
  asio::post(ioc, [&] {
    first = std::this_thread::get_id();
    released = second.wait();
  });
  asio::post(ioc, [&] {
    other = std::this_thread::get_id();
    second.release();
  });
  // Noted after the work is queued, as a request is read before its work runs: the monitor's next probe
  // queues behind it. Noted before, the monitor may look, find the queue empty and go to sleep first.
  pool.noteActivity();
  ASSERT_TRUE(test::WaitUntil([&] { return released.load(); }));
  EXPECT_NE(first, other);
  // With nothing to do, the threads that joined leave again.
  EXPECT_TRUE(test::WaitUntil([&] { return pool.running() == 1; }));
}

TEST_F(PoolFixture, NeverMoreThreadsThanAllowed) {
  constexpr std::size_t kMax = 3;
  IoPool& pool = Start(Quick(kMax));
  Gate hold;
  std::atomic<std::size_t> inside{0}, most{0}, done{0};
  // More blocked handlers than threads: every thread joins, and no more.
  for (std::size_t i = 0; i < kMax + 2; ++i) {
    asio::post(ioc, [&] {
      std::size_t now = ++inside;
      std::size_t prev = most.load();
      while (now > prev && !most.compare_exchange_weak(prev, now)) {}
      hold.wait();
      --inside;
      ++done;
    });
  }
  pool.noteActivity();
  EXPECT_TRUE(test::WaitUntil([&] { return inside.load() == kMax; }));
  // The monitor keeps seeing work wait: many of its looks pass, and no thread too many shows up.
  EXPECT_FALSE(test::WaitUntil([&] { return inside.load() > kMax; }, 50ms));
  EXPECT_EQ(most.load(), kMax);
  EXPECT_LE(pool.running(), kMax);
  hold.release();
  // Every handler, the two still queued at the release too, has run: none touches this frame once it ends.
  EXPECT_TRUE(test::WaitUntil([&] { return done.load() == kMax + 2; }));
  EXPECT_EQ(inside.load(), 0u);
}

TEST_F(PoolFixture, StopsAtOnceWhenIdleOrBusy) {
  struct Case {
    const char* name;
    bool busy;
  };
  for (const Case& c : {Case{"idle, the monitor asleep", false}, Case{"threads joined", true}}) {
    SCOPED_TRACE(c.name);
    // A joined thread would stay for a whole window: only a prompt stop ends it in time.
    IoPoolSettings settings = Quick(4);
    settings.window = 10s;
    asio::io_context local;
    auto guard = asio::make_work_guard(local);
    std::optional<IoPool> pool(std::in_place, local, settings);
    pool->start();
    bool ready = false;
    Gate second;
    std::atomic<bool> released{false};
    if (c.busy) {
      asio::post(local, [&] { released = second.wait(); });
      asio::post(local, [&] { second.release(); });
      pool->noteActivity();
      ready = test::WaitUntil([&] { return released.load(); });
      EXPECT_GE(pool->running(), 2u);
    } else {
      ready = test::WaitUntil([&] { return !pool->watching(); });
    }
    EXPECT_TRUE(ready);
    auto t0 = std::chrono::steady_clock::now();
    guard.reset();
    local.stop();
    pool.reset();
    // Well under the bound that keeps an idle wait finite.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
}

TEST_F(PoolFixture, AContinuationLeftByALeavingThreadStillRuns) {
  // A handler on a joined thread outlasts its window and, as its last act, hands on a continuation: that goes
  // to the shared queue with no thread woken for it, while the thread that stays sleeps in the reactor with
  // nothing else to come (the monitor asleep, no timers, no sockets).
  IoPoolSettings settings = Quick(2);
  IoPool& pool = Start(settings);
  Gate first;
  std::atomic<bool> handedOn{false}, ran{false};
  asio::post(ioc, [&] { first.wait(); });
  asio::post(ioc, [&] {
    auto started = std::chrono::steady_clock::now();
    first.release();
    test::WaitUntil([&] { return !pool.watching(); });
    // The handler's own length is the load here: it outlasts its thread's window, which then ends with it.
    std::this_thread::sleep_until(started + 3 * settings.window);
    asio::defer(ioc, [&] { ran = true; });
    handedOn = true;
  });
  pool.noteActivity();
  ASSERT_TRUE(test::WaitUntil([&] { return handedOn.load(); }));
  EXPECT_TRUE(test::WaitUntil([&] { return ran.load(); }, 3s));
}

// The thread that always runs looks for more work after its handlers, but only for a moment: over a quiet
// stretch it sleeps, spending next to nothing. The stretch is real time: what is under test is the CPU the
// thread spends while the machine's clock runs on.
TEST_F(PoolFixture, TheLookBeforeSleepingEnds) {
  IoPoolSettings settings = Quick(1);
  settings.spin = 2ms;
  Start(settings);
  auto cpuOfTheThread = [&] {
    std::promise<std::chrono::nanoseconds> cpu;
    asio::post(ioc, [&] { cpu.set_value(platform::ThreadCpuTime()); });
    return cpu.get_future().get();
  };
  auto before = cpuOfTheThread();
  std::this_thread::sleep_for(300ms);  // the quiet stretch itself
  auto spent = cpuOfTheThread() - before;
  EXPECT_LT(spent, 50ms) << "the thread kept looking for work over a quiet stretch";
}

TEST_F(PoolFixture, OneThreadAllowedIsOneThread) {
  IoPool& pool = Start(Quick(1));
  pool.noteActivity();
  Gate done;
  asio::post(ioc, [&] { done.release(); });
  EXPECT_TRUE(done.wait());
  EXPECT_EQ(pool.running(), 1u);
}

}  // namespace
}  // namespace corvane::bridge
