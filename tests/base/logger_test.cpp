#include "base/logger.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <condition_variable>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/text.hpp"
#include "base/time.hpp"
#include "support/wait.hpp"

namespace corvane::base {
namespace {

struct Capture {
  std::string text;
  // Writes each line in two halves so that lines from unlocked callers would interleave.
  static void sink(void* ctx, std::string_view line) {
    auto* c = static_cast<Capture*>(ctx);
    c->text.append(line.substr(0, line.size() / 2));
    std::this_thread::yield();
    c->text.append(line.substr(line.size() / 2));
  }
};

TEST(Logger, LineFormat) {
  Capture cap;
  Logger logger(Capture::sink, &cap);
  struct C {
    std::string_view name, message, tail;
  };
  const C cases[] = {
      {"line feed added", "starting bridge ws=127.0.0.1:9224",
       "corvane-core starting bridge ws=127.0.0.1:9224\n"},
      {"line feed kept single", "done\n", "corvane-core done\n"},
      {"empty message", "", "corvane-core \n"},
      {"inner line feeds stay", "a\nb", "corvane-core a\nb\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cap.text.clear();
    std::string before = FormatLogTime(Now());
    logger.log(c.message);
    std::string after = FormatLogTime(Now());
    ASSERT_TRUE(RE2::FullMatch(cap.text.substr(0, 20), R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )")) << cap.text;
    std::string stamp = cap.text.substr(0, 19);
    EXPECT_TRUE(stamp == before || stamp == after)
        << stamp << " not in [" << before << ", " << after << "] (UTC)";
    EXPECT_EQ(cap.text.substr(20), c.tail);
  }
  cap.text.clear();
  logger.logf("fatal: {}", "boom");
  EXPECT_TRUE(HasSuffix(cap.text, " corvane-core fatal: boom\n"));
  // A formatted line is formatted on the stack up to a size and beyond it on the heap: whole either way.
  for (std::size_t size : {498u, 499u, 500u, 501u, 5000u}) {
    SCOPED_TRACE(size);
    cap.text.clear();
    const std::string body(size - 2, 'x');
    logger.logf("{}{}", "a:", body);
    EXPECT_EQ(cap.text.substr(20), "corvane-core a:" + body + "\n");
  }
}

TEST(Logger, ManyThreadsGiveWholeLines) {
  Capture cap;
  Logger logger(Capture::sink, &cap);
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        logger.logf("thread={} line={} padding=xxxxxxxxxxxxxxxxxxxxxxxx", t, i);
    });
  for (auto& th : threads) th.join();
  auto lines = Split(cap.text, "\n");
  ASSERT_EQ(lines.back(), "");
  lines.pop_back();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::set<std::string> seen;
  for (const auto& l : lines) {
    std::string t, i;
    ASSERT_TRUE(RE2::FullMatch(l, R"(\S+ \S+ corvane-core thread=(\d+) line=(\d+) padding=x{24})", &t, &i))
        << l;
    seen.insert(t + ":" + i);
  }
  EXPECT_EQ(seen.size(), lines.size());
}

// With the writer thread: every line arrives whole, once, and in the order each thread logged it;
// the destructor writes what is still queued.
TEST(Logger, WriterThreadKeepsEveryLineInOrder) {
  Capture cap;
  constexpr int kThreads = 8, kLines = 400;
  {
    Logger logger(Capture::sink, &cap);
    logger.startWriter();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) logger.logf("thread={} line={}", t, i);
      });
    for (auto& th : threads) th.join();
  }
  auto lines = Split(cap.text, "\n");
  ASSERT_EQ(lines.back(), "");
  lines.pop_back();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& l : lines) {
    int t = 0, i = 0;
    ASSERT_TRUE(RE2::FullMatch(l, R"(\S+ \S+ corvane-core thread=(\d+) line=(\d+))", &t, &i)) << l;
    ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
    ++next[t];
  }
}

// A writer stuck in its sink: the queue fills up to its bound, then a caller waits and writes the
// queue and its own line itself, after every line queued before it.
TEST(Logger, FullQueueMakesTheCallerWrite) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, open = false;
    std::string text;
    static void sink(void* ctx, std::string_view lines) {
      auto* g = static_cast<Gate*>(ctx);
      std::unique_lock lock(g->mu);
      g->entered = true;
      g->cv.notify_all();
      g->cv.wait(lock, [g] { return g->open; });
      g->text.append(lines);
    }
  } gate;
  Logger logger(Gate::sink, &gate);
  logger.startWriter();
  logger.log("first");
  {
    std::unique_lock lock(gate.mu);
    ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate.entered; }));
  }
  const std::string pad(200, 'x');
  int n = 0;
  while (logger.queuedBytes() + 260 < Logger::kMaxQueuedBytes) logger.logf("queued={} {}", n++, pad);
  ASSERT_LE(logger.queuedBytes(), Logger::kMaxQueuedBytes);
  std::thread late([&] {
    for (int k = 0; k < 3; ++k) logger.logf("late={} {}", k, pad);
  });
  {
    std::lock_guard lock(gate.mu);
    gate.open = true;
  }
  gate.cv.notify_all();
  late.join();
  logger.flush();
  std::lock_guard lock(gate.mu);
  auto lines = Split(gate.text, "\n");
  lines.pop_back();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(1 + n + 3));
  EXPECT_TRUE(HasSuffix(lines[0], " first"));
  for (int i = 0; i < n; ++i)
    ASSERT_TRUE(Contains(lines[1 + i], fmt::format("queued={} ", i))) << lines[1 + i];
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(Contains(lines[1 + n + k], fmt::format("late={} ", k)));
}

// The time a test's clock reads, in milliseconds since the epoch.
std::atomic<std::int64_t> testClockMillis{0};
SystemTime TestClock() { return FromUnixMillis(testClockMillis.load()); }

// The time stamp is formatted once per second: every line still carries the second it was logged in,
// also across the change of a second, a day or the epoch, when the clock steps back, in UTC and in
// local time.
TEST(Logger, TheTimeStampFollowsTheClock) {
  struct Case {
    std::string_view name, at;  // RFC 3339, in the order the lines are logged
  };
  const Case cases[] = {
      {"a second's start", "2025-03-05T16:07:09.000Z"},
      {"the same second's end", "2025-03-05T16:07:09.999Z"},
      {"the next second", "2025-03-05T16:07:10.000Z"},
      {"the clock stepped back", "2025-03-05T16:07:09.500Z"},
      {"a day's last second", "2025-03-05T23:59:59.999Z"},
      {"the next day", "2025-03-06T00:00:00.000Z"},
      {"the second before the epoch", "1969-12-31T23:59:59.500Z"},
      {"the epoch", "1970-01-01T00:00:00.000Z"},
      {"just past it", "1970-01-01T00:00:00.999Z"},
  };
  for (bool local : {false, true}) {
    SCOPED_TRACE(local ? "local" : "UTC");
    Capture cap;
    Logger logger(Capture::sink, &cap, "", local, WriterWait::kDefaultLinger, &TestClock);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto at = ParseRFC3339(c.at);
      ASSERT_TRUE(at);
      testClockMillis = ToUnixMillis(at->time);
      cap.text.clear();
      logger.log("x");
      EXPECT_EQ(cap.text, FormatLogTime(at->time, local) + " x\n");
    }
  }
}

// A sink that lets a test wait until some text has arrived.
struct Waitable {
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  static void sink(void* ctx, std::string_view lines) {
    auto* w = static_cast<Waitable*>(ctx);
    std::lock_guard lock(w->mu);
    w->text.append(lines);
    w->cv.notify_all();
  }
  bool waitFor(std::string_view part) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return Contains(text, part); });
  }
  bool has(std::string_view part) {
    std::lock_guard lock(mu);
    return Contains(text, part);
  }
};

// After a batch the writer lingers: lines logged meanwhile are only queued, without a signal, until
// the queue fills up to half its bound. flush and stop write them at once, linger or not.
TEST(Logger, TheLingeringWriterIsNotSignalledPerLine) {
  Waitable out;
  Logger logger(Waitable::sink, &out, "corvane-core ", false, std::chrono::hours(1));
  logger.startWriter();
  ASSERT_TRUE(test::WaitUntil([&] { return logger.writerStats().asleep; }));
  logger.log("first");
  EXPECT_EQ(logger.writerStats().signals, 1u) << "a sleeping writer is signalled";
  ASSERT_TRUE(out.waitFor(" first\n"));
  logger.log("second");
  logger.log("third");
  auto lingering = logger.writerStats();
  EXPECT_EQ(lingering.signals, 1u);
  EXPECT_FALSE(lingering.asleep);
  logger.flush();
  EXPECT_TRUE(out.has(" second\n") && out.has(" third\n"));

  const std::string pad(200, 'x');
  int n = 0;
  std::size_t bytes = 0;
  while (logger.writerStats().signals == 1 && n < 10000) {
    std::string message = fmt::format("fill={} {}", n++, pad);
    logger.log(message);
    bytes += 19 + 1 + 13 + message.size() + 1;
  }
  EXPECT_EQ(logger.writerStats().signals, 2u) << "a queue half full is not left for the linger";
  EXPECT_GE(bytes, Logger::kMaxQueuedBytes / 2);
  EXPECT_TRUE(out.waitFor(fmt::format("fill={} ", n - 1)));

  logger.log("last");
  logger.stopWriter();  // does not wait for the linger to end
  EXPECT_TRUE(out.has(" last\n"));
}

// With a short linger: a line logged during it is written at its end, and a writer with nothing to do
// goes to sleep until the next line, with no periodic wake.
TEST(Logger, AnIdleWriterSleeps) {
  Waitable out;
  constexpr auto kLinger = std::chrono::milliseconds(20);
  Logger logger(Waitable::sink, &out, "corvane-core ", false, kLinger);
  logger.startWriter();
  ASSERT_TRUE(test::WaitUntil([&] { return logger.writerStats().asleep; }));
  logger.log("a");
  ASSERT_TRUE(out.waitFor(" a\n"));
  logger.log("b");  // most often during the linger; written either way without a flush
  ASSERT_TRUE(out.waitFor(" b\n"));
  ASSERT_TRUE(test::WaitUntil([&] { return logger.writerStats().asleep; }));
  auto idle = logger.writerStats();
  EXPECT_EQ(idle.sleeps, idle.signals + 1) << "every sleep but the last ended with a signal";
  // Nothing happens here to wait for: this shows that nothing does. The writer's one timed wait is its
  // linger; ten of them pass here for real, and a writer that woke on its own would have done so meanwhile.
  std::this_thread::sleep_for(10 * kLinger);
  auto later = logger.writerStats();
  EXPECT_TRUE(later.asleep);
  EXPECT_EQ(later.sleeps, idle.sleeps);
  EXPECT_EQ(later.signals, idle.signals);
}

// Runs fn with file descriptor 2 redirected into a pipe and returns what was written there.
#ifdef _WIN32
// The C runtime's descriptors behave as POSIX ones do for this capture.
int makePipe(int fds[2]) { return ::_pipe(fds, 1 << 20, _O_BINARY); }
int dupFd(int fd) { return ::_dup(fd); }
int dupFdTo(int fd, int to) { return ::_dup2(fd, to); }
int closeFd(int fd) { return ::_close(fd); }
long readFd(int fd, char* buf, unsigned n) { return ::_read(fd, buf, n); }
#else
int makePipe(int fds[2]) { return ::pipe(fds); }
int dupFd(int fd) { return ::dup(fd); }
int dupFdTo(int fd, int to) { return ::dup2(fd, to); }
int closeFd(int fd) { return ::close(fd); }
long readFd(int fd, char* buf, unsigned n) { return static_cast<long>(::read(fd, buf, n)); }
#endif

template <class F>
std::string captureStderr(F fn) {
  int fds[2];
  EXPECT_EQ(makePipe(fds), 0);
  int saved = dupFd(2);
  dupFdTo(fds[1], 2);
  fn();
  dupFdTo(saved, 2);
  closeFd(saved);
  closeFd(fds[1]);
  std::string out;
  char buf[512];
  long n;
  while ((n = readFd(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  closeFd(fds[0]);
  return out;
}

TEST(Logger, DefaultsWriteToStandardError) {
  std::string threaded = captureStderr([] {
    Logger logger;
    logger.startWriter();
    logger.log("queued");
    logger.flush();
  });
  EXPECT_TRUE(RE2::FullMatch(threaded, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d corvane-core queued\n)"))
      << threaded;

  std::string processLine = captureStderr([] {
    Logger logger;
    logger.log("hello");
  });
  EXPECT_TRUE(RE2::FullMatch(processLine, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d corvane-core hello\n)"))
      << processLine;

  // The writer's failure line: no prefix, local time.
  std::string defaultLine = captureStderr([] { DefaultLogger().log("writeJSON encode error: x"); });
  EXPECT_TRUE(RE2::FullMatch(defaultLine, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d writeJSON encode error: x\n)"))
      << defaultLine;
}

}  // namespace
}  // namespace corvane::base
