/*
 * Tests the platform layer against a real temporary directory and the running process. It covers
 * file creation with modes and exclusive create, replacing a file by writing beside it and
 * renaming, an append handle that can also read back and cut, process launching with merged output
 * and time-outs, interrupt callbacks, and directories taken from the environment. POSIX and
 * Windows each have their own RunProcess and Environment tests, sharing ExpectEnvironmentAndSelf.
 * Mode checks run only on POSIX, and the owner-only check runs only where access lists are kept.
 */
#include "platform/platform.hpp"

#include "platform/files.hpp"

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "support/portable.hpp"
#include "support/wait.hpp"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path tmpl = corvane::test::MakeTempDir("corvane-platform");
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
#ifndef _WIN32
  // Keeps only the permission bits; the 0777 mask drops the file-type bits. A failed stat leaves
  // sb zeroed and gives 0.
  static int modeOf(const fs::path& p) { struct stat sb { };
    ::stat(p.c_str(), &sb);
    return static_cast<int>(sb.st_mode & 0777);
  }
#endif
  fs::path dir;
};

TEST_F(TempDir, FilesAndDirectories) {
#ifndef _WIN32
  ::umask(022);
#endif
  fs::path secret = dir / "a" / "b" / "secret.json";
  ASSERT_TRUE(MakeDirs(secret.parent_path(), 0755));
  // Creating directories that already exist succeeds.
  EXPECT_TRUE(MakeDirs(secret.parent_path(), 0755)) << "existing directories are fine";
#ifndef _WIN32
  // The intermediate directory "a" gets the requested mode too, not just the last one.
  EXPECT_EQ(modeOf(dir / "a"), 0755);
#endif

  ASSERT_TRUE(CreateExclusive(secret, "first", 0600));
  // 0600 is an access list for the current user alone on Windows.
  const bool kept = corvane::test::AccessListsKept();
  if (kept) {
    EXPECT_EQ(corvane::test::OwnerOnly(secret).value(), true);
  }
  // Exclusive create refuses an existing file, leaving its content "first" untouched.
  auto again = CreateExclusive(secret, "second", 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "open " + corvane::test::Text(secret) + ": file exists");
  EXPECT_EQ(ReadFile(secret).value(), "first");

  fs::path manifest = dir / "m.json";
  ASSERT_TRUE(WriteFileMode(manifest, "long content", 0644));
  // Rewriting with shorter content truncates, so no tail of "long content" remains.
  ASSERT_TRUE(WriteFileMode(manifest, "short", 0644));
  EXPECT_EQ(ReadFile(manifest).value(), "short") << "rewriting truncates";
#ifndef _WIN32
  EXPECT_EQ(modeOf(manifest), 0644);
#endif
  // 0644 is not owner-only on either system.
  EXPECT_EQ(corvane::test::OwnerOnly(manifest).value(), false);

  auto missing = ReadFile(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + corvane::test::Text(dir / "nope") + ": no such file or directory");
  EXPECT_FALSE(ReadFile(dir)) << "a directory is not a file";
  // Fails because manifest is a file, so nothing can be made under it.
  EXPECT_FALSE(MakeDirs(manifest / "sub", 0755)) << "a file is in the way";
  // Skips only at the end, so every other check has already run.
  if (!kept) GTEST_SKIP() << corvane::test::kAccessListsUnkept;
}

// A file written beside its path and renamed over it replaces whatever is there, a link included, and never
// writes through a link; nothing else is left in the folder.
TEST_F(TempDir, WriteFileReplacingReplacesWhatIsThereNeverItsTarget) {
#ifndef _WIN32
  ::umask(022);
#endif
  struct Case {
    std::string_view name;
    // Puts something at path; target lies beside it, outside what is written. False: not possible here.
    std::function<bool(const fs::path& path, const fs::path& target)> plant;
    bool targetKept;  // target holds "victim" afterwards; else it does not exist
  };
  // Symbolic links and hard links to target must be replaced at path, never written through.
  // Target keeps "victim" when it existed, and a dangling link must not bring target into being.
  const Case cases[] = {
      {"nothing there", [](const fs::path&, const fs::path&) { return true; }, false},
      {"a longer file",
       [](const fs::path& path, const fs::path&) {
         return WriteFileMode(path, "an older, longer text", 0600).has_value();
       },
       false},
      {"a symbolic link to a file",
       [](const fs::path& path, const fs::path& target) {
         return WriteFileMode(target, "victim", 0600).has_value() &&
                corvane::test::MakeSymlink(target, path).has_value();
       },
       true},
      {"a symbolic link to nothing",
       [](const fs::path& path, const fs::path& target) {
         return corvane::test::MakeSymlink(target, path).has_value();
       },
       false},
      {"a hard link",
       [](const fs::path& path, const fs::path& target) {
         std::error_code ec;
         if (!WriteFileMode(target, "victim", 0600)) return false;
         fs::create_hard_link(target, path, ec);
         return !ec;
       },
       true},
  };
  std::vector<std::string_view> notPlanted;
  // Each row gets its own numbered folder, so the leftover-file check sees only that row's files.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / std::to_string(i);
    ASSERT_TRUE(MakeDirs(folder / "outside", 0755));
    const fs::path path = folder / "m.json", target = folder / "outside" / "target";
    // Where something cannot be planted, such as a link on a system that refuses it, the row is
    // recorded and skipped.
    if (!c.plant(path, target)) {
      notPlanted.push_back(c.name);
      continue;
    }
    auto st = WriteFileReplacing(path, "new", 0644);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(ReadFile(path).value(), "new");
    // symlink_status looks at path itself, so this proves the link was replaced by a plain file.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(path)));
    EXPECT_EQ(fs::exists(fs::symlink_status(target)), c.targetKept);
    if (c.targetKept) {
      EXPECT_EQ(ReadFile(target).value(), "victim");
    }
#ifndef _WIN32
    EXPECT_EQ(modeOf(path), 0644);
#endif
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // Only the written file and "outside" remain, so no temporary file is left beside the path.
    EXPECT_EQ(names, (std::vector<std::string>{"m.json", "outside"}));
  }

  // A failure leaves the path as it was, and nothing beside it.
  auto missing = WriteFileReplacing(dir / "none" / "m.json", "new", 0644);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + corvane::test::Text(dir / "none" / "m.json") + ": no such file or directory");
  EXPECT_FALSE(fs::exists(dir / "none"));
  const fs::path folderAtPath = dir / "busy" / "m.json";
  ASSERT_TRUE(MakeDirs(folderAtPath, 0755));
  ASSERT_TRUE(WriteFileMode(folderAtPath / "inside", "kept", 0644));
  // A directory at the path is refused; its content stays, and "busy" still holds exactly one
  // entry, so no temporary file is left behind.
  EXPECT_FALSE(WriteFileReplacing(folderAtPath, "new", 0644));
  EXPECT_EQ(ReadFile(folderAtPath / "inside").value(), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "busy"), fs::directory_iterator()), 1);
  if (!notPlanted.empty())
    GTEST_SKIP() << "no symbolic links can be made here: " << notPlanted.size() << " cases not run";
}

// A file opened for appending reads back from any offset without moving where the next write goes,
// and after a cut the next write lands at the new end.
TEST_F(TempDir, AnAppendedFileReadsBackAndIsCut) {
  const fs::path path = dir / "j.jsonl";
  auto f = File::OpenAppend(path, 0600);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f->Write("hello\nworld"));
  struct Case {
    std::string_view name;
    std::int64_t offset;
    std::size_t n;
    std::string_view want;
  };
  const Case cases[] = {
      {"from the start", 0, 5, "hello"},
      {"fewer at the end", 6, 100, "world"},
      {"at the end", 11, 1, ""},
      {"past the end", 50, 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads at an offset: a read near the end returns fewer bytes, and one at or past the end
    // returns empty text, not an error.
    auto got = f->ReadAt(c.offset, c.n);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // Reads did not move the write position: "!" still lands at the end.
  ASSERT_TRUE(f->Write("!"));
  EXPECT_EQ(ReadFile(path).value(), "hello\nworld!");
  // After cutting to 6 bytes ("hello\n"), the next write lands at the new end, giving
  // "hello\nx\n".
  ASSERT_TRUE(f->Truncate(6));
  ASSERT_TRUE(f->Write("x\n"));
  EXPECT_EQ(f->ReadAt(0, 100).value(), "hello\nx\n");
  ASSERT_TRUE(f->Close());
#ifndef _WIN32
  // A file that may only be written is still appended to, though it cannot be read back.
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser reads every file: the write-only file is not checked";
  const fs::path writeOnly = dir / "write-only.jsonl";
  // Mode 0200 is write-only for the owner. Opening for append still works, but reading back fails.
  ASSERT_TRUE(CreateExclusive(writeOnly, "a\n", 0200));
  auto w = File::OpenAppend(writeOnly, 0600);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_FALSE(w->ReadAt(0, 1));
  ASSERT_TRUE(w->Write("b\n"));
  ASSERT_TRUE(w->Close());
  ::chmod(writeOnly.c_str(), 0600);
  // The write went through: the file now holds the earlier "a\n" and the appended "b\n".
  EXPECT_EQ(ReadFile(writeOnly).value(), "a\nb\n");
#endif
}

// What both systems share: a variable set empty is there and empty, and this program knows its own path.
void ExpectEnvironmentAndSelf(std::string_view exeName) {
  // A variable set to empty reads back as an empty string, not as absent.
  corvane::test::SetEnv("CORVANE_PLATFORM_TEST", "");
  EXPECT_EQ(GetEnv("CORVANE_PLATFORM_TEST"), std::optional<std::string>(""));
  corvane::test::UnsetEnv("CORVANE_PLATFORM_TEST");
  EXPECT_EQ(GetEnv("CORVANE_PLATFORM_TEST"), std::nullopt);

  auto exe = ExecutablePath();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), exeName);
}

#ifndef _WIN32

TEST(RunProcess, CapturesCombinedOutputAndStatus) {
  // Standard error is merged into the captured output, in the order the shell wrote it.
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

// A bare name such as "sh" is not looked up on the search path.
TEST(RunProcess, FailuresAreErrors) {
  EXPECT_FALSE(RunProcess("/nonexistent/program", {}));
  EXPECT_FALSE(RunProcess("sh", {"-c", "true"})) << "no search-path lookup";
  auto start = std::chrono::steady_clock::now();
  // The program is stopped after 200 ms; the 5-second bound shows the 10-second sleep was not
  // waited out.
  auto r = RunProcess("/bin/sleep", {"10"}, std::chrono::milliseconds(200));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The callback runs on a thread other than the caller's, the process survives SIGINT, and each
// signal gives exactly one more call.
TEST(OnInterrupt, CallsBackOnAHelperThreadAndKeepsTheProcess) {
  std::atomic<int> calls{0};
  std::atomic<bool> otherThread{false};
  auto main = std::this_thread::get_id();
  OnInterrupt([&] {
    otherThread = std::this_thread::get_id() != main;
    ++calls;
  });
  ::kill(::getpid(), SIGINT);
  EXPECT_TRUE(corvane::test::WaitUntil([&] { return calls.load() >= 1; }));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(otherThread.load());
  ::kill(::getpid(), SIGINT);
  EXPECT_TRUE(corvane::test::WaitUntil([&] { return calls.load() >= 2; }));
  EXPECT_EQ(calls.load(), 2);
}

TEST(Environment, HomeDirsAndProcessFacts) {
  std::string oldHome = GetEnv("HOME").value_or("");
  corvane::test::SetEnv("HOME", "/tmp/some-home");
  corvane::test::UnsetEnv("LOCALAPPDATA");
  EXPECT_EQ(HomeDir().value(), fs::path("/tmp/some-home"));
  // Without LOCALAPPDATA, the local data directory is HOME/.local/share; LOCALAPPDATA is honoured
  // when set, even here.
  EXPECT_EQ(LocalAppDataDir().value(), fs::path("/tmp/some-home/.local/share"));
  corvane::test::SetEnv("LOCALAPPDATA", "/tmp/appdata");
  EXPECT_EQ(LocalAppDataDir().value(), fs::path("/tmp/appdata"));
  corvane::test::UnsetEnv("LOCALAPPDATA");
  corvane::test::SetEnv("HOME", "");  // empty HOME falls back to the password database
  auto home = HomeDir();
  ASSERT_TRUE(home);
  EXPECT_FALSE(home->empty());
  corvane::test::SetEnv("HOME", oldHome.c_str());

  ExpectEnvironmentAndSelf("unit_platform_platform_test");
  EXPECT_EQ(ProcessID(), static_cast<std::int64_t>(::getpid()));
  EXPECT_EQ(PlatformText(), "linux/amd64");
  // No system directory is reported on POSIX.
  EXPECT_TRUE(SystemDirectory().empty());
}

#else

// The Windows twins: the system's own programs, the home variable, the console interrupt.
TEST(RunProcess, CapturesCombinedOutputAndStatus) {
  const fs::path cmd = SystemDirectory() / "cmd.exe";
  auto r = RunProcess(cmd, {"/c", "echo out& echo err 1>&2& exit 3"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 3);
  // cmd's output spacing is not checked, only that both streams appear.
  EXPECT_NE(r->output.find("out"), std::string::npos);
  EXPECT_NE(r->output.find("err"), std::string::npos);

  // Each argument arrives as one, quoted by the rules the C runtime reads them back with.
  const fs::path self = ExecutablePath().value();
  struct Case {
    std::string arg;
  };
  // Each argument is one that quoting could split or change: a blank, empty text, an inner quote,
  // trailing backslashes, a tab and backslashes before a quote.
  for (const Case& c : std::vector<Case>{{"a b"},
                                         {""},
                                         {"quote\"in"},
                                         {"trailing\\"},
                                         {"C:\\Program Files\\x\\"},
                                         {"tab\there"},
                                         {"\\\\\"x"}}) {
    SCOPED_TRACE(c.arg);
    // Runs this test binary itself, filtered to EchoArgument, so the child's C runtime parses the
    // quoted command line. The brackets make empty text and edge characters visible.
    r = RunProcess(self, {"--gtest_filter=EchoArgument.*", "--", c.arg});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_NE(r->output.find("[" + c.arg + "]"), std::string::npos) << r->output;
  }
}

// Run as a child by the test above: prints the argument after "--" in brackets.
TEST(EchoArgument, Prints) {
  // Reads the process's own command line rather than argc and argv.
  auto args = CommandLineArgs(0, nullptr);
  auto it = std::find(args.begin(), args.end(), "--");
  // A normal run has no "--" argument and is skipped.
  if (it == args.end() || it + 1 == args.end()) GTEST_SKIP() << "only run as a child of the quoting test";
  WriteStdout("[" + *(it + 1) + "]\n");
}

TEST(RunProcess, FailuresAreErrors) {
  EXPECT_FALSE(RunProcess("C:\\nonexistent\\program.exe", {}));
  EXPECT_FALSE(RunProcess("cmd.exe", {"/c", "exit 0"})) << "no search-path lookup";
  auto start = std::chrono::steady_clock::now();
  // ping itself, not under cmd: the time-out ends the program it started, and a grandchild would
  // outlive the test (and hold the test's exit for half a minute under wine).
  auto r =
      RunProcess(SystemDirectory() / "ping.exe", {"-n", "30", "127.0.0.1"}, std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Environment, HomeDirsAndProcessFacts) {
  std::string oldHome = GetEnv("USERPROFILE").value_or("");
  std::string oldAppData = GetEnv("LOCALAPPDATA").value_or("");
  corvane::test::SetEnv("USERPROFILE", "C:\\Users\\Jos\xc3\xa9");
  corvane::test::UnsetEnv("LOCALAPPDATA");
  // A UTF-8 value in the environment becomes a UTF-16 path.
  EXPECT_EQ(HomeDir().value(), fs::path(L"C:\\Users\\Jos\u00e9")) << "UTF-8 in, UTF-16 path out";
  EXPECT_EQ(LocalAppDataDir().value(), fs::path(L"C:\\Users\\Jos\u00e9\\AppData\\Local"));
  corvane::test::SetEnv("LOCALAPPDATA", "D:\\appdata");
  EXPECT_EQ(LocalAppDataDir().value(), fs::path("D:\\appdata"));
  corvane::test::SetEnv("USERPROFILE", "");
  // An empty USERPROFILE is an error here, with no fallback.
  EXPECT_FALSE(HomeDir());
  corvane::test::SetEnv("USERPROFILE", oldHome);
  corvane::test::SetEnv("LOCALAPPDATA", oldAppData);

  ExpectEnvironmentAndSelf("unit_platform_platform_test.exe");
  EXPECT_GT(ProcessID(), 0);
  EXPECT_EQ(PlatformText(), "windows/amd64");
  // The system directory is real and holds the system's own programs.
  EXPECT_TRUE(fs::exists(SystemDirectory() / "reg.exe"));
}

TEST(OnInterrupt, ConsoleBreakCallsBackOnAHelperThread) {
  GTEST_SKIP() << "a console control event needs a console; under wine a test started from Linux has none, "
                  "so SetConsoleCtrlHandler is only built here, not exercised";
}

#endif  // _WIN32

}  // namespace
}  // namespace corvane::platform
