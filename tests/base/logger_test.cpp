#include "base/logger.hpp"

#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/text.hpp"
#include "base/time.hpp"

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

// Runs fn with file descriptor 2 redirected into a pipe and returns what was written there.
template <class F>
std::string captureStderr(F fn) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  int saved = ::dup(2);
  ::dup2(fds[1], 2);
  fn();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return out;
}

TEST(Logger, DefaultsWriteToStandardError) {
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
