#include "e2e/support/process.hpp"

#include <mutex>
#include <random>
#include <set>

// What the runner does the same on every system; process_posix.cpp and process_windows.cpp start,
// feed, wait for and stop the child.

namespace corvane::e2e {

namespace fs = std::filesystem;

// Absolute on every system: a Windows program under wine is given the build's Unix path, which is
// then on the current drive.
fs::path CoreBinary() { return fs::absolute(fs::path(CORVANE_BINARY)); }

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

int FreeTCPPort() {
  // Below the system's ephemeral range (32768 and up here): a port the system hands out for an
  // outgoing connection, which every test on the machine makes, could take ours between this probe
  // and the core's bind. A port is never handed out twice in one test process, and a lock held for
  // the process's life keeps the tests running beside it (ctest -j) from picking it too.
  static std::mutex mu;
  static std::set<int> given;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> pick(20000, 32767);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = pick(rng);
    if (given.contains(port) || !ReservePortForThisProcess(port) || !BindableLoopbackPort(port)) continue;
    given.insert(port);
    return port;
  }
  return -1;
}

Process::~Process() {
  if (!Exited()) Kill();
  CloseStdin();
  if (waiter_.joinable()) waiter_.join();
  // The readers end when every writer of the pipes is gone (a child of the child may hold them).
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // waitpid can return before the readers have drained the pipes: the status alone does not mean
  // that the last lines the process wrote have been read. Both streams must reach their end too
  // (within the same time), unless a child of the child still holds them open.
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return status_.has_value() && out_.closed && err_.closed; });
  return status_;
}

bool Process::Exited() const {
  std::lock_guard lock(mu_);
  return status_.has_value();
}

std::string Process::Stdout() const {
  std::lock_guard lock(mu_);
  return out_.data;
}

std::string Process::Stderr() const {
  std::lock_guard lock(mu_);
  return err_.data;
}

bool Process::waitFor(const Stream& s, std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return s.data.find(text) != std::string::npos || s.closed; }) &&
         s.data.find(text) != std::string::npos;
}

bool Process::WaitForStdout(std::string_view text, std::chrono::milliseconds timeout) {
  return waitFor(out_, text, timeout);
}

bool Process::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  return waitFor(err_, text, timeout);
}

std::optional<std::string> Process::nextLine(Stream& s, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  auto found = [&] { return s.data.find('\n', s.cursor); };
  if (!cv_.wait_for(lock, timeout, [&] { return found() != std::string::npos || s.closed; }))
    return std::nullopt;
  auto nl = found();
  if (nl == std::string::npos) return std::nullopt;
  std::string line = s.data.substr(s.cursor, nl - s.cursor);
  s.cursor = nl + 1;
  return line;
}

std::optional<std::string> Process::NextStdoutLine(std::chrono::milliseconds timeout) {
  return nextLine(out_, timeout);
}

std::optional<std::string> Process::NextStderrLine(std::chrono::milliseconds timeout) {
  return nextLine(err_, timeout);
}

std::optional<std::string> Process::ReadStdout(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  auto enough = [&] { return out_.data.size() - out_.cursor >= n; };
  if (!cv_.wait_for(lock, timeout, [&] { return enough() || out_.closed; }) || !enough()) return std::nullopt;
  std::string bytes = out_.data.substr(out_.cursor, n);
  out_.cursor += n;
  return bytes;
}

std::optional<std::string> Process::WaitForStderrLine(std::string_view text,
                                                      std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = nextLine(err_, left);
    if (!line) return std::nullopt;
    if (line->find(text) != std::string::npos) return line;
  }
}

}  // namespace corvane::e2e
