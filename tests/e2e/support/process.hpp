#pragma once
// Runs the real binary for end-to-end tests: arguments, environment overrides, piped standard
// streams read on threads of their own, SIGINT, and waits that always end at a time-out.
//
//   e2e::TempDir home;
//   auto p = e2e::Process::Start(e2e::CoreBinary(), {.args = {"status"}, .env = {{"HOME", home.str()}}});
//   ASSERT_TRUE(p) << p.error().message();
//   EXPECT_EQ((*p)->Wait(), 0);
//   EXPECT_EQ((*p)->Stdout(), "...");
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/path_text.hpp"

namespace corvane::e2e {

using namespace std::chrono_literals;
inline constexpr std::chrono::milliseconds kDefaultWait = 10s;

// The corvane-core binary of this build.
std::filesystem::path CoreBinary();

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "corvane-e2e");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return base::PathText(path_); }  // UTF-8

 private:
  std::filesystem::path path_;
};

// A loopback TCP port that was free a moment ago.
int FreeTCPPort();
// Whether a socket can bind the loopback port now (the system's half of FreeTCPPort).
bool BindableLoopbackPort(int port);
// Takes a lock, named after the port in the temporary directory, that this process holds until it
// ends; false when another process holds it.
bool ReservePortForThisProcess(int port);

struct ProcessOptions {
  std::vector<std::string> args;  // after the program name
  // Applied over the test's own environment: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  // Start from an empty environment instead of the test's own.
  bool clearEnv = false;
};

class Process {
 public:
  static base::Result<std::unique_ptr<Process>> Start(const std::filesystem::path& program,
                                                      ProcessOptions options);
  // Kills the process when it still runs and waits for it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  std::int64_t pid() const { return pid_; }

  // Standard input.
  bool Write(std::string_view bytes);
  void CloseStdin();

  bool Interrupt();  // SIGINT
  void Kill();       // SIGKILL

  // Sets the soft resource limit of the running process (at most its hard limit), as prlimit does.
  bool SetLimit(int resource, std::uint64_t value);
  // User plus system CPU time so far, from /proc/<pid>/stat; none when it cannot be read.
  std::optional<std::chrono::milliseconds> CpuTime() const;
  // The number of open file descriptors, from /proc/<pid>/fd; -1 when it cannot be read.
  int OpenFiles() const;
  // The resident memory of the running process in bytes, from /proc/<pid>/status; none when it cannot be
  // read.
  std::optional<std::uint64_t> ResidentBytes() const;
  // The most resident memory the process has held so far, in bytes; none when it cannot be read.
  std::optional<std::uint64_t> PeakResidentBytes() const;

  // The exit status (128 + the signal's number when a signal ended it), or none at the time-out.
  // Returns once the process has ended and both output streams have been read to their end, so
  // Stdout() and Stderr() then hold everything it wrote.
  std::optional<int> Wait(std::chrono::milliseconds timeout = kDefaultWait);
  bool Exited() const;

  // Everything read so far.
  std::string Stdout() const;
  std::string Stderr() const;

  // Waits until the whole output so far contains text.
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds timeout = kDefaultWait);
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout = kDefaultWait);

  // Stream cursors: each call takes what the previous one left. A line is returned without its
  // line feed; none at the time-out or when the stream ended first.
  std::optional<std::string> NextStdoutLine(std::chrono::milliseconds timeout = kDefaultWait);
  std::optional<std::string> NextStderrLine(std::chrono::milliseconds timeout = kDefaultWait);
  // Exactly n bytes of standard output (for binary frames).
  std::optional<std::string> ReadStdout(std::size_t n, std::chrono::milliseconds timeout = kDefaultWait);
  // Skips standard-error lines up to and including the first that contains text, and returns it.
  std::optional<std::string> WaitForStderrLine(std::string_view text,
                                               std::chrono::milliseconds timeout = kDefaultWait);

 private:
  struct Stream {
    std::string data;
    std::size_t cursor = 0;
    bool closed = false;
  };

  Process() = default;
  void readLoop(std::intptr_t pipe, Stream& s);
  void waitLoop();
  std::optional<std::string> nextLine(Stream& s, std::chrono::milliseconds timeout);
  bool waitFor(const Stream& s, std::string_view text, std::chrono::milliseconds timeout);

  std::int64_t pid_ = -1;
  std::mutex stdinMu_;                // apart from mu_: a blocked write must not stop the readers
  std::intptr_t stdinPipe_ = -1;      // the system's handle (a descriptor on POSIX)
  std::intptr_t processHandle_ = -1;  // Windows only
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Stream out_, err_;
  std::optional<int> status_;
  std::thread outReader_, errReader_, waiter_;
};

}  // namespace corvane::e2e
