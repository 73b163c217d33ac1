#include "platform/platform.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "corvane-platform-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  static int modeOf(const fs::path& p) {
    struct stat sb {};
    ::stat(p.c_str(), &sb);
    return static_cast<int>(sb.st_mode & 0777);
  }
  fs::path dir;
};

TEST_F(TempDir, FilesAndDirectories) {
  ::umask(022);
  fs::path secret = dir / "a" / "b" / "secret.json";
  ASSERT_TRUE(MakeDirs(secret.parent_path(), 0755));
  EXPECT_TRUE(MakeDirs(secret.parent_path(), 0755)) << "existing directories are fine";
  EXPECT_EQ(modeOf(dir / "a"), 0755);

  ASSERT_TRUE(CreateExclusive(secret, "first", 0600));
  EXPECT_EQ(modeOf(secret), 0600);
  auto again = CreateExclusive(secret, "second", 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "open " + secret.string() + ": file exists");
  EXPECT_EQ(ReadFile(secret).value(), "first");

  fs::path manifest = dir / "m.json";
  ASSERT_TRUE(WriteFileMode(manifest, "long content", 0644));
  ASSERT_TRUE(WriteFileMode(manifest, "short", 0644));
  EXPECT_EQ(ReadFile(manifest).value(), "short") << "rewriting truncates";
  EXPECT_EQ(modeOf(manifest), 0644);

  auto missing = ReadFile(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "nope").string() + ": no such file or directory");
  EXPECT_FALSE(ReadFile(dir)) << "a directory is not a file";
  EXPECT_FALSE(MakeDirs(manifest / "sub", 0755)) << "a file is in the way";
}

TEST(RunProcess, CapturesCombinedOutputAndStatus) {
  auto r = RunProcess("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->output, "out\nerr\n");

  // Arguments reach the program as they are: no shell splits or expands them.
  r = RunProcess("/bin/echo", {"a b", "$HOME", "*"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "a b $HOME *\n");

  r = RunProcess("/bin/cat", {});  // standard input is the null device, so this ends at once
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->output, "");
}

TEST(RunProcess, FailuresAreErrors) {
  EXPECT_FALSE(RunProcess("/nonexistent/program", {}));
  EXPECT_FALSE(RunProcess("sh", {"-c", "true"})) << "no search-path lookup";
  auto start = std::chrono::steady_clock::now();
  auto r = RunProcess("/bin/sleep", {"10"}, std::chrono::milliseconds(200));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(OnInterrupt, CallsBackOnAHelperThreadAndKeepsTheProcess) {
  std::atomic<int> calls{0};
  std::atomic<bool> otherThread{false};
  auto main = std::this_thread::get_id();
  OnInterrupt([&] {
    otherThread = std::this_thread::get_id() != main;
    ++calls;
  });
  ::kill(::getpid(), SIGINT);
  for (int i = 0; i < 500 && calls.load() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(otherThread.load());
  ::kill(::getpid(), SIGINT);
  for (int i = 0; i < 500 && calls.load() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(calls.load(), 2);
}

TEST(Environment, HomeDirsAndProcessFacts) {
  std::string oldHome = Getenv("HOME");
  ::setenv("HOME", "/tmp/some-home", 1);
  ::unsetenv("LOCALAPPDATA");
  EXPECT_EQ(HomeDir().value(), fs::path("/tmp/some-home"));
  EXPECT_EQ(LocalAppDataDir().value(), fs::path("/tmp/some-home/.local/share"));
  ::setenv("LOCALAPPDATA", "/tmp/appdata", 1);
  EXPECT_EQ(LocalAppDataDir().value(), fs::path("/tmp/appdata"));
  ::unsetenv("LOCALAPPDATA");
  ::setenv("HOME", "", 1);  // empty HOME falls back to the password database
  auto home = HomeDir();
  ASSERT_TRUE(home);
  EXPECT_FALSE(home->empty());
  ::setenv("HOME", oldHome.c_str(), 1);

  ::setenv("CORVANE_PLATFORM_TEST", "", 1);
  EXPECT_EQ(GetEnv("CORVANE_PLATFORM_TEST"), std::optional<std::string>(""));
  ::unsetenv("CORVANE_PLATFORM_TEST");
  EXPECT_EQ(GetEnv("CORVANE_PLATFORM_TEST"), std::nullopt);

  auto exe = ExecutablePath();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "unit_platform_platform_test");
  EXPECT_EQ(ProcessID(), static_cast<std::int64_t>(::getpid()));
  EXPECT_EQ(PlatformText(), "linux/amd64");
  EXPECT_TRUE(SystemDirectory().empty());
}

}  // namespace
}  // namespace corvane::platform
