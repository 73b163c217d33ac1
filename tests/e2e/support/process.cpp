#include "e2e/support/process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>

#include "platform/platform.hpp"

extern char** environ;

namespace corvane::e2e {

namespace fs = std::filesystem;

fs::path CoreBinary() { return fs::path(CORVANE_BINARY); }

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

bool bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int FreeTCPPort() {
  // Below the system's ephemeral range (32768 and up here): a port the system hands out for an
  // outgoing connection, which every test on the machine makes, could take ours between this probe
  // and the core's bind. A port is never handed out twice in one test process.
  static std::mutex mu;
  static std::set<int> given;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> pick(20000, 32767);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = pick(rng);
    if (given.contains(port) || !bindable(port)) continue;
    given.insert(port);
    return port;
  }
  return -1;
}

base::Result<std::unique_ptr<Process>> Process::Start(const fs::path& program, ProcessOptions options) {
  // A test that writes to a process that already left must see an error, not die.
  ::signal(SIGPIPE, SIG_IGN);

  std::map<std::string, std::string> env;
  if (!options.clearEnv) {
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
  }
  for (const auto& [k, v] : options.env) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> environment;
  for (const auto& [k, v] : env) environment.push_back(k + "=" + v);
  auto child = platform::SpawnProcess(program, options.args,
                                      {.environment = std::move(environment), .pipeStdin = true});
  if (!child) return base::Fail("start " + program.string() + ": " + child.error().message());

  std::unique_ptr<Process> p(new Process());
  p->pid_ = child->pid;
  p->stdinFd_ = static_cast<int>(child->stdinPipe);
  Process* raw = p.get();
  p->outReader_ =
      std::thread([raw, fd = static_cast<int>(child->stdoutPipe)] { raw->readLoop(fd, raw->out_); });
  p->errReader_ =
      std::thread([raw, fd = static_cast<int>(child->stderrPipe)] { raw->readLoop(fd, raw->err_); });
  p->waiter_ = std::thread([raw] { raw->waitLoop(); });
  return p;
}

Process::~Process() {
  if (!Exited()) Kill();
  CloseStdin();
  if (waiter_.joinable()) waiter_.join();
  // The readers end when every writer of the pipes is gone (a child of the child may hold them).
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

void Process::readLoop(int fd, Stream& s) {
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    if (n <= 0) {
      s.closed = true;
      cv_.notify_all();
      break;
    }
    s.data.append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
}

void Process::waitLoop() {
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {}
  std::lock_guard lock(mu_);
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  cv_.notify_all();
}

bool Process::Write(std::string_view bytes) {
  std::lock_guard lock(stdinMu_);
  if (stdinFd_ < 0) return false;
  while (!bytes.empty()) {
    ssize_t n = ::write(stdinFd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Process::CloseStdin() {
  std::lock_guard lock(stdinMu_);
  if (stdinFd_ >= 0) ::close(stdinFd_);
  stdinFd_ = -1;
}

bool Process::Interrupt() { return !Exited() && ::kill(static_cast<pid_t>(pid_), SIGINT) == 0; }

void Process::Kill() {
  if (!Exited()) ::kill(static_cast<pid_t>(pid_), SIGKILL);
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
