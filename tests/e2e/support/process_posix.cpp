// The POSIX half of the e2e process runner.
#ifndef _WIN32

#include "e2e/support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/platform.hpp"

// The test process's own environment, which Start copies when clearEnv is false.
extern char** environ;

namespace corvane::e2e {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp replaces the trailing "XXXXXX" in place, so the buffer must stay writable and ends up
  // holding the created path.
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    // A test cannot go on without its directory; say why before ending (a full disk, most often).
    std::fprintf(stderr, "test: mkdtemp %s: %s\n", tmpl.c_str(), std::strerror(errno));
    std::abort();
  }
  path_ = tmpl;
}

bool ReservePortForThisProcess(int port) {
  std::error_code ec;
  auto dir = fs::temp_directory_path() / "corvane-e2e-ports";
  fs::create_directories(dir, ec);
  // One lock file per port, shared by every test process on the machine; O_CLOEXEC keeps the
  // descriptor, and with it the lock, out of spawned children.
  int fd = ::open((dir / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // LOCK_NB makes a lock held by another process fail at once instead of waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open: the lock ends with the process
}

bool BindableLoopbackPort(int port) {
  // The socket only probes: it is closed right after bind, so the port is free again when this
  // returns.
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

base::Result<std::unique_ptr<Process>> Process::Start(const fs::path& program, ProcessOptions options) {
  // A test that writes to a process that already left must see an error, not die.
  ::signal(SIGPIPE, SIG_IGN);

  // An ordered map, so each name appears once and an override from options.env replaces the
  // inherited value.
  std::map<std::string, std::string> env;
  if (!options.clearEnv) {
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      // Only the first '=' splits, so a value that itself holds '=' is kept whole.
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

  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Process> p(new Process());
  p->pid_ = child->pid;
  p->stdinPipe_ = child->stdinPipe;
  // The threads keep a raw pointer; the destructor joins all three before the object goes away.
  Process* raw = p.get();
  p->outReader_ = std::thread([raw, fd = child->stdoutPipe] { raw->readLoop(fd, raw->out_); });
  p->errReader_ = std::thread([raw, fd = child->stderrPipe] { raw->readLoop(fd, raw->err_); });
  p->waiter_ = std::thread([raw] { raw->waitLoop(); });
  return p;
}

void Process::readLoop(std::intptr_t pipe, Stream& s) {
  const int fd = static_cast<int>(pipe);
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The lock is taken only after read returns, so a blocked read never holds up waiters or the
    // other reader.
    std::lock_guard lock(mu_);
    // Both end of stream (0) and any error other than EINTR mark the stream closed.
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
  // A signal ends the status as 128 plus its number: SIGKILL (9) gives 137, the code the Windows
  // Kill uses.
  while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {}
  std::lock_guard lock(mu_);
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  cv_.notify_all();
}

bool Process::Write(std::string_view bytes) {
  std::lock_guard lock(stdinMu_);
  const int fd = static_cast<int>(stdinPipe_);
  // After CloseStdin the handle is -1, so writing then fails rather than touching a closed
  // descriptor.
  if (fd < 0) return false;
  while (!bytes.empty()) {
    // write may take only part of the bytes; the loop sends the rest, and with SIGPIPE ignored a
    // gone reader gives an error here.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Process::CloseStdin() {
  std::lock_guard lock(stdinMu_);
  if (stdinPipe_ >= 0) ::close(static_cast<int>(stdinPipe_));
  stdinPipe_ = -1;
}

bool Process::SetLimit(int resource, std::uint64_t value) {
  auto which = static_cast<__rlimit_resource>(resource);
  rlimit limit{};
  const auto pid = static_cast<pid_t>(pid_);
  // The current limits are read first so the new soft limit can be clamped to the hard one: asking
  // for 100000 under a hard limit of 4096 sets 4096.
  if (Exited() || ::prlimit(pid, which, nullptr, &limit) != 0) return false;
  limit.rlim_cur = std::min<rlim_t>(static_cast<rlim_t>(value), limit.rlim_max);
  return ::prlimit(pid, which, &limit, nullptr) == 0;
}

std::optional<std::chrono::milliseconds> Process::CpuTime() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks; the fields after it are counted from its closing parenthesis.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  long long utime = -1, stime = -1;
  // Counting starts at 3 because the first field after the parenthesis is the state; fields 14 and
  // 15 are user and system time in clock ticks.
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) {
      stime = std::atoll(field.c_str());
      break;
    }
  }
  if (utime < 0 || stime < 0) return std::nullopt;
  long ticks = ::sysconf(_SC_CLK_TCK);
  // For example 250 user plus 50 system ticks at 100 ticks a second give 3000 ms.
  return std::chrono::milliseconds((utime + stime) * 1000 / (ticks > 0 ? ticks : 100));
}

int Process::OpenFiles() const {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end;
       !ec && it != end; it.increment(ec))
    ++n;
  // A directory that cannot be listed, such as that of a process already gone, gives -1.
  return ec ? -1 : n;
}

namespace {

// A field of /proc/<pid>/status given in kB, in bytes.
std::optional<std::uint64_t> statusBytes(std::int64_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Requiring ':' right after the name keeps a field from matching a longer name that starts
    // with it.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> Process::ResidentBytes() const { return statusBytes(pid_, "VmRSS"); }

std::optional<std::uint64_t> Process::PeakResidentBytes() const { return statusBytes(pid_, "VmHWM"); }

// Once waitLoop has reaped the child its pid may belong to another process, so no signal is sent
// then.
bool Process::Interrupt() { return !Exited() && ::kill(static_cast<pid_t>(pid_), SIGINT) == 0; }

void Process::Kill() {
  if (!Exited()) ::kill(static_cast<pid_t>(pid_), SIGKILL);
}

}  // namespace corvane::e2e

#endif  // _WIN32
