// The POSIX (Linux) implementation of the platform layer.
#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/crypto.hpp"
#include "platform/platform.hpp"

// The process's own environment, handed to posix_spawn when SpawnOptions gives none.
extern char** environ;

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// "no such file or directory": the system's text, first letter in lower case, as error values read.
std::string errnoText(int err) {
  // strerrordesc_np gives the untranslated description, or null for an unknown number, which
  // becomes "errno 123" instead.
  const char* d = strerrordesc_np(err);
  std::string s = d ? d : ("errno " + std::to_string(err));
  // Only an ASCII capital first letter is lowered: "Permission denied" becomes "permission
  // denied"; anything else is left as it is.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// opError("open", "/tmp/x", ENOENT) reads "open /tmp/x: no such file or directory".
base::Error opError(std::string_view op, const fs::path& path, int err) {
  return base::Error(std::string(op) + " " + path.string() + ": " + errnoText(err));
}

// write may take only part of the bytes, so the rest is written until none remain; EINTR is
// retried, and any other error returns false with errno left for the caller. Empty input returns
// true without a call.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// removeOnError: the file was made by this call, and a half-written one would block the next try.
base::Status writeFile(const fs::path& path, std::string_view content, int mode, int flags,
                       bool removeOnError) {
  // flags adds O_EXCL or O_TRUNC to the common open flags; mode only takes effect when the file is
  // created here.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, static_cast<mode_t>(mode));
  if (fd < 0) return base::Fail(opError("open", path, errno));
  bool wrote = writeAll(fd, content);
  // errno is taken before close, which may overwrite it.
  int err = errno;
  bool closed = ::close(fd) == 0;
  // A failed write keeps its own errno; only when the write succeeded does a failed close supply
  // the error.
  if (!closed && wrote) err = errno;
  if (wrote && closed) return {};
  if (removeOnError) ::unlink(path.c_str());
  // The failing step is named "write" when writing failed, else "close".
  return base::Fail(opError(wrote ? "close" : "write", path, err));
}

// Interrupts reach a helper thread through a pipe: the handler only writes one byte.
struct Interrupts {
  // Guards handlers, and in OnInterrupt also the one-time setup of the pipe and handler.
  std::mutex mu;
  std::vector<std::function<void()>> handlers;
  // The helper thread reads [0]; the signal handler writes [1].
  int pipeFds[2] = {-1, -1};
  bool installed = false;
};
Interrupts& interrupts() {
  static Interrupts* s = new Interrupts;  // never destroyed: the helper thread outlives main
  return *s;
}

// Does nothing but write, which may be called from a signal handler, and restores errno so the
// interrupted code sees its own value.
extern "C" void onSigint(int) {
  int saved = errno;
  char b = 1;
  // The result is ignored: the handler can do nothing about a failed write.
  [[maybe_unused]] ssize_t n = ::write(interrupts().pipeFds[1], &b, 1);
  errno = saved;
}

void interruptLoop() {
  Interrupts& st = interrupts();
  char buf[16];
  while (true) {
    // Each byte read is one interrupt; up to 16 are taken at a time.
    ssize_t n = ::read(st.pipeFds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error ends the helper thread.
    if (n <= 0) return;
    // One pass per byte, so three interrupts read together call every handler three times.
    for (ssize_t i = 0; i < n; ++i) {
      std::vector<std::function<void()>> copy;
      {
        std::lock_guard lock(st.mu);
        // The handlers are copied under the lock and called outside it, so a handler may itself
        // call OnInterrupt without deadlock.
        copy = st.handlers;
      }
      for (auto& fn : copy) fn();
    }
  }
}

}  // namespace

base::Result<fs::path> HomeDir() {
  // An empty HOME counts as unset here, although GetEnv reports it as set.
  if (auto home = GetEnv("HOME"); home && !home->empty()) return fs::path(*home);
  // A fixed 16 KiB buffer for the password entry; an entry that needs more makes getpwuid_r fail,
  // and the call reports HOME as undefined.
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
  // result stays null when the user has no entry.
  if (rc == 0 && result && result->pw_dir && result->pw_dir[0] != '\0') return fs::path(result->pw_dir);
  return base::Fail("$HOME is not defined");
}

base::Result<fs::path> LocalAppDataDir() {
  // LOCALAPPDATA is honoured first even here; only without it does the path fall back to the home
  // directory.
  if (auto dir = GetEnv("LOCALAPPDATA"); dir && !dir->empty()) return fs::path(*dir);
  auto home = HomeDir();
  if (!home) return std::unexpected(home.error());
  return *home / ".local" / "share";
}

base::Result<fs::path> ExecutablePath() {
  // readlink neither terminates the text nor reports truncation, so a result that fills the buffer
  // may be cut short; the buffer doubles (256, 512, ...) until the link fits with room to spare.
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return base::Fail(opError("readlink", "/proc/self/exe", errno));
    // Only a length strictly below the buffer size proves the whole link was read.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::int64_t ProcessID() { return static_cast<std::int64_t>(::getpid()); }

bool SecureRandom(char* out, std::size_t n) {
  while (n > 0) {
    // Flags 0 reads the same source as /dev/urandom; a large request may be filled in parts, hence
    // the loop.
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  // With argc 0 or 1 there are no arguments after the program name.
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::optional<std::string> GetEnv(std::string_view name) {
  // Copied into a std::string for its terminating null, which a string_view need not have.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// Chosen at compile time: an x86-64 Linux build gives "linux/amd64", an unknown system or CPU
// gives "unknown" in its place.
std::string_view PlatformText() {
#if defined(_WIN32)
#define CORVANE_OS "windows"
#elif defined(__APPLE__)
#define CORVANE_OS "darwin"
#elif defined(__linux__)
#define CORVANE_OS "linux"
#else
#define CORVANE_OS "unknown"
#endif
#if defined(__x86_64__) || defined(_M_X64)
#define CORVANE_ARCH "amd64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define CORVANE_ARCH "arm64"
#elif defined(__i386__) || defined(_M_IX86)
#define CORVANE_ARCH "386"
#else
#define CORVANE_ARCH "unknown"
#endif
  // Adjacent literals join into one static string, so the view stays valid for the life of the
  // process.
  return CORVANE_OS "/" CORVANE_ARCH;
}

void SetBinaryStdio() {}  // POSIX streams have no text mode

// Process-wide: a write to a closed pipe then fails with EPIPE, which writeAll reports as false.
// SpawnProcess puts the signal back to its default for children.
void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

void RaiseDescriptorLimit() {
  rlimit limit{};
  // Nothing changes when the query fails or the soft limit is already at the hard one; a failing
  // setrlimit leaves the old limit.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

bool WriteStdout(std::string_view bytes) { return writeAll(STDOUT_FILENO, bytes); }
bool WriteStderr(std::string_view bytes) { return writeAll(STDERR_FILENO, bytes); }

void UseConsoleText(std::ostream&, std::ostream&) {}  // a terminal takes the bytes as they are

// A zero n returns 0, which reads as the end of input.
std::int64_t ReadStdin(char* buf, std::size_t n) {
  while (true) {
    ssize_t r = ::read(STDIN_FILENO, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r < 0 ? -1 : static_cast<std::int64_t>(r);
  }
}

// Every call adds its handler; only the first call whose pipe2 succeeds starts the thread and
// installs the signal handler. A failed pipe2 keeps the handler and leaves installed false, so the
// next call tries again.
void OnInterrupt(std::function<void()> fn) {
  Interrupts& st = interrupts();
  std::lock_guard lock(st.mu);
  st.handlers.push_back(std::move(fn));
  if (st.installed) return;
  if (::pipe2(st.pipeFds, O_CLOEXEC) != 0) return;
  st.installed = true;
  // The pipe exists before the signal handler is installed, so the handler always has a descriptor
  // to write to.
  std::thread(interruptLoop).detach();
  struct sigaction sa {};
  sa.sa_handler = onSigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // blocked reads of standard input go on after the interrupt
  ::sigaction(SIGINT, &sa, nullptr);
}

// argv[0] is the program path as given, followed by args.
base::Result<SpawnedProcess> SpawnProcess(const fs::path& program, const std::vector<std::string>& args,
                                          const SpawnOptions& options) {
  std::vector<std::string> argvStore;
  argvStore.push_back(program.string());
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argvStore and envStore own the strings, and must live until posix_spawn has copied them.
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Copied only so envp can point into it; it is used only when an environment was given.
  std::vector<std::string> envStore = options.environment.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Each pipe is {read end, write end}; the child's ends are closed here once it runs.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  // Closes every end opened so far; ends never opened are still -1 and are skipped.
  auto closeAll = [&] {
    for (int* p : {in, out, err})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) ::close(p[i]);
  };
  // Stops at the first pipe2 that fails, so errno is still that call's. Pipes not asked for stay
  // {-1, -1}.
  if ((options.pipeStdin && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0 ||
      (!options.mergeOutput && ::pipe2(err, O_CLOEXEC) != 0)) {
    int e = errno;
    closeAll();
    return base::Fail("pipe: " + errnoText(e));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child reads the pipe's read end as standard input; without a pipe it reads /dev/null.
  if (options.pipeStdin) posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  else posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  // With mergeOutput both descriptors 1 and 2 are copies of the one write end, so output and
  // errors interleave in one stream.
  posix_spawn_file_actions_adddup2(&fa, options.mergeOutput ? out[1] : err[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  // An empty mask, so the child starts with no blocked signals whatever the calling thread blocks;
  // SIGPIPE and SIGINT go back to their defaults, since an ignored disposition would otherwise
  // carry over into the new program.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  // posix_spawn, not posix_spawnp, so there is no search path; it returns the error number itself
  // rather than setting errno.
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(),
                         options.environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    closeAll();
    return base::Fail(opError("fork/exec", program, rc));
  }
  SpawnedProcess child;
  child.pid = pid;
  // The child's ends are closed in this process so that, once the child and anything holding its
  // copies exit, reading standard output sees end of file.
  for (int* fd : {&in[0], &out[1], &err[1]}) {
    if (*fd >= 0) ::close(*fd);
  }
  // Ends of pipes not asked for are still -1, as SpawnedProcess promises; processHandle stays -1.
  child.stdinPipe = in[1];
  child.stdoutPipe = out[0];
  child.stderrPipe = err[0];
  return child;
}

base::Result<ProcessResult> RunProcess(const fs::path& program, const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout) {
  // A relative path is refused before anything is started.
  if (!program.is_absolute()) return base::Fail("run " + program.string() + ": program path is not absolute");
  // Standard input comes from /dev/null, and errors are merged into the one output pipe read
  // below.
  auto child = SpawnProcess(program, args, {.mergeOutput = true});
  if (!child) return std::unexpected(child.error());
  const int fd = static_cast<int>(child->stdoutPipe);
  const pid_t pid = static_cast<pid_t>(child->pid);

  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  char buf[4096];
  while (true) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked before every poll, so a child that writes without pause still times out. The cast
    // truncates, so less than one millisecond left counts as timed out.
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    struct pollfd p {
      fd, POLLIN, 0
    };
    // The wait is capped at 2^30 ms so that it fits in poll's int.
    int pr = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) break;
    if (pr == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means end of file: every writer of the pipe has closed it.
    if (n <= 0) break;
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The child is killed only on time-out; waitpid below reaps it either way, so no zombie remains.
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (timedOut)
    return base::Fail("run " + program.string() + ": timed out after " + std::to_string(timeout.count()) +
                      " ms");
  // A child ended by a signal has no exit status and reports -1.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::chrono::nanoseconds ThreadCpuTime() {
  struct timespec ts {};
  // A failing clock reads as zero CPU time.
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::int32_t LocalOffsetSeconds(std::int64_t unixSeconds) {
  static std::once_flag once;
  // tzset runs once, on the first call from any thread.
  std::call_once(once, [] { ::tzset(); });
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  if (!::localtime_r(&t, &tm)) return 0;
  // tm_gmtoff includes daylight saving at that instant: two hours east of UTC gives 7200. A time
  // localtime_r cannot convert gives 0.
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

fs::path SystemDirectory() { return {}; }

base::Status CreateExclusive(const fs::path& path, std::string_view content, int mode) {
  // O_EXCL fails with EEXIST on any existing entry, a symbolic link included; the half-written
  // file is removed on failure, since this call made it.
  return writeFile(path, content, mode, O_EXCL, true);
}

base::Status WriteFileMode(const fs::path& path, std::string_view content, int mode) {
  // Truncates an existing file and follows links; a failed write is not removed, because the file
  // may have been there before.
  return writeFile(path, content, mode, O_TRUNC, false);
}

namespace {

// A name beside path that nobody can foresee: a file planted under it in advance would block the write.
fs::path freshNameBeside(const fs::path& path) {
  unsigned char bytes[8] = {};
  // Should the random source fail, the bytes of the steady clock's count are used instead.
  if (!SecureRandom(reinterpret_cast<char*>(bytes), sizeof bytes)) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::memcpy(bytes, &now, sizeof bytes);
  }
  fs::path name = path.filename();
  name += ".";
  // The temporary is named like "settings.json.<hex>.tmp".
  name += base::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  name += ".tmp";
  // In the same directory as path, so the rename below stays within one file system.
  return path.parent_path() / name;
}

}  // namespace

base::Status WriteFileReplacing(const fs::path& path, std::string_view content, int mode) {
  // Errors name the path that was asked for: the new file beside it is this call's own business.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path fresh = freshNameBeside(path);
    // O_EXCL with O_NOFOLLOW never opens an existing file or link under the new name.
    int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode));
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return base::Fail(opError("open", path, errno));
    }
    bool wrote = writeAll(fd, content);
    int err = errno;
    // On the disk before it takes the name: a crash never leaves an empty file there.
    bool synced = wrote && ::fsync(fd) == 0;
    if (wrote && !synced) err = errno;
    bool closed = ::close(fd) == 0;
    if (synced && !closed) err = errno;
    if (!synced || !closed) {
      ::unlink(fresh.c_str());
      // Names the step that failed: "write", then "sync", then "close".
      return base::Fail(opError(wrote ? (synced ? "close" : "sync") : "write", path, err));
    }
    // rename replaces the directory entry itself, so a link at path is swapped out, never written
    // through.
    if (::rename(fresh.c_str(), path.c_str()) != 0) {
      err = errno;
      ::unlink(fresh.c_str());
      return base::Fail(opError("rename", path, err));
    }
    return {};
  }
  // All 8 names were taken.
  return base::Fail(opError("open", path, EEXIST));
}

// Parents are made first, recursively; each directory created gets the mode, less the umask.
base::Status MakeDirs(const fs::path& path, int mode) {
  struct stat sb {};
  // stat follows links, so a link to a directory counts as the directory.
  if (::stat(path.c_str(), &sb) == 0) {
    if (S_ISDIR(sb.st_mode)) return {};
    return base::Fail(opError("mkdir", path, ENOTDIR));
  }
  fs::path parent = path.parent_path();
  // parent != path stops at the root, whose parent is itself.
  if (!parent.empty() && parent != path) {
    if (auto st = MakeDirs(parent, mode); !st) return st;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Another process may have made it meanwhile.
    if (::stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) return {};
    return base::Fail(opError("mkdir", path, err));
  }
  return {};
}

namespace {

// Reads an open descriptor to its end and closes it; more than maxBytes is an error.
base::Result<std::string> readAndClose(int fd, const fs::path& path, std::size_t maxBytes) {
  std::string out;
  // 64 KiB read at a time, on the stack.
  char buf[65536];
  int err = 0;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    // Checked before appending: exactly maxBytes is accepted, one byte more fails with EFBIG. With
    // maxBytes 10, ten bytes read and then one more fails.
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) {
      err = EFBIG;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (err != 0) return base::Fail(opError("read", path, err));
  return out;
}

}  // namespace

base::Result<std::string> ReadFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(opError("open", path, errno));
  // The largest size_t acts as no cap.
  return readAndClose(fd, path, static_cast<std::size_t>(-1));
}

base::Result<fs::path> AbsolutePath(const fs::path& path) {
  fs::path abs = path;
  if (!abs.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    // The error_code's value is an errno number here.
    if (ec) return base::Fail(opError("getwd", path, ec.value()));
    abs = cwd / path;
  }
  // "/a/./b/../c/" becomes "/a/c/", then "/a/c" below; "/" has no relative path, so the root is
  // kept.
  abs = abs.lexically_normal();
  // lexically_normal keeps a trailing separator as an empty last element.
  if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
  return abs;
}

base::Result<fs::path> ResolveLinks(const fs::path& path) {
  // With a null buffer realpath allocates the result, which is freed once copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return base::Fail(opError("realpath", path, errno));
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

base::Status RenamePath(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return base::Fail(opError("rename " + from.string() + " to", to, errno));
  return {};
}

base::Result<bool> RemoveIfExists(const fs::path& path) {
  // remove() unlinks a file or link and falls back to rmdir for a directory.
  if (::remove(path.c_str()) == 0) return true;
  // ENOENT means nothing was there; other errors fail, e.g. a directory that is not empty.
  if (errno == ENOENT) return false;
  return base::Fail(opError("remove", path, errno));
}

base::Result<std::string> ReadFileCapped(const fs::path& path, std::size_t maxBytes, bool noFollow) {
  // Non-blocking open, so that a named pipe cannot stall the caller; only regular files are read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0));
  if (fd < 0) return base::Fail(opError("open", path, errno));
  struct stat sb {};
  int statErr = 0;
  // fstat on the open descriptor, so the type checked is that of the very file read next.
  if (::fstat(fd, &sb) != 0) statErr = errno;
  else if (S_ISDIR(sb.st_mode)) statErr = EISDIR;
  else if (!S_ISREG(sb.st_mode)) statErr = EINVAL;
  if (statErr != 0) {
    ::close(fd);
    return base::Fail(opError("read", path, statErr));
  }
  return readAndClose(fd, path, maxBytes);
}

}  // namespace corvane::platform

#endif  // _WIN32
