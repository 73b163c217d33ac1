// The Windows half of the e2e process runner.
#ifdef _WIN32

#include <windows.h>
#include <winsock2.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "e2e/support/process.hpp"
#include "platform/platform.hpp"

namespace corvane::e2e {

namespace fs = std::filesystem;

namespace {

HANDLE handleOf(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate =
        base / (std::string(prefix) + "-" + std::to_string(::GetCurrentProcessId()) + "-" +
                std::to_string(counter.fetch_add(1)) + "-" + std::to_string(::GetTickCount64()));
    if (::CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = candidate;
      return;
    }
  }
  std::abort();
}

bool ReservePortForThisProcess(int port) {
  std::error_code ec;
  auto dir = fs::temp_directory_path() / "corvane-e2e-ports";
  fs::create_directories(dir, ec);
  // Opened with no sharing: no other process can open the file while this one lives.
  HANDLE h = ::CreateFileW((dir / std::to_wstring(port)).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return h != INVALID_HANDLE_VALUE;  // the handle stays open: the lock ends with the process
}

bool BindableLoopbackPort(int port) {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return false;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  // Exclusive, as the core binds: a port someone holds is not bindable even with address reuse.
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::closesocket(s);
  return ok;
}

base::Result<std::unique_ptr<Process>> Process::Start(const fs::path& program, ProcessOptions options) {
  // Names are case-insensitive on Windows: an override of "Path" replaces "PATH".
  std::map<std::string, std::pair<std::string, std::string>> env;  // upper-case name -> name, value
  if (!options.clearEnv) {
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* e = block; e && *e; e += std::wcslen(e) + 1) {
      std::string kv = base::UTF8FromWide(e);
      auto eq = kv.find('=', 1);  // names like "=C:" start with '='
      if (eq == std::string::npos) continue;
      std::string name = kv.substr(0, eq);
      env[upper(name)] = {name, kv.substr(eq + 1)};
    }
    if (block) ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [k, v] : options.env) {
    if (v) env[upper(k)] = {k, *v};
    else env.erase(upper(k));
  }
  std::vector<std::string> environment;
  for (const auto& [key, kv] : env) environment.push_back(kv.first + "=" + kv.second);
  auto child = platform::SpawnProcess(
      program, options.args, {.environment = std::move(environment), .pipeStdin = true, .ownConsole = true});
  if (!child) return base::Fail("start " + base::PathText(program) + ": " + child.error().message());

  std::unique_ptr<Process> p(new Process());
  p->pid_ = child->pid;
  p->processHandle_ = child->processHandle;
  p->stdinPipe_ = child->stdinPipe;
  Process* raw = p.get();
  p->outReader_ = std::thread([raw, h = child->stdoutPipe] { raw->readLoop(h, raw->out_); });
  p->errReader_ = std::thread([raw, h = child->stderrPipe] { raw->readLoop(h, raw->err_); });
  p->waiter_ = std::thread([raw] { raw->waitLoop(); });
  return p;
}

void Process::readLoop(std::intptr_t pipe, Stream& s) {
  char buf[8192];
  while (true) {
    DWORD n = 0;
    BOOL ok = ::ReadFile(handleOf(pipe), buf, sizeof buf, &n, nullptr);
    std::lock_guard lock(mu_);
    if (!ok || n == 0) {
      s.closed = true;
      cv_.notify_all();
      break;
    }
    s.data.append(buf, n);
    cv_.notify_all();
  }
  ::CloseHandle(handleOf(pipe));
}

void Process::waitLoop() {
  ::WaitForSingleObject(handleOf(processHandle_), INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(handleOf(processHandle_), &code);
  std::lock_guard lock(mu_);
  status_ = static_cast<int>(code);
  cv_.notify_all();
}

bool Process::Write(std::string_view bytes) {
  std::lock_guard lock(stdinMu_);
  if (stdinPipe_ < 0) return false;
  while (!bytes.empty()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    if (!::WriteFile(handleOf(stdinPipe_), bytes.data(), chunk, &n, nullptr)) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

void Process::CloseStdin() {
  std::lock_guard lock(stdinMu_);
  if (stdinPipe_ >= 0) ::CloseHandle(handleOf(stdinPipe_));
  stdinPipe_ = -1;
}

// The child runs in a process group of its own: a console break reaches it alone.
// Resource limits, CPU time and descriptor counts are read the POSIX way only; the tests that need
// them do not run here.
bool Process::SetLimit(int, std::uint64_t) { return false; }
std::optional<std::chrono::milliseconds> Process::CpuTime() const { return std::nullopt; }
int Process::OpenFiles() const { return -1; }
std::optional<std::uint64_t> Process::ResidentBytes() const { return std::nullopt; }

std::optional<std::uint64_t> Process::PeakResidentBytes() const { return std::nullopt; }

// The child has a console of its own: this process joins it for a moment and sends Ctrl+C to
// everyone on it, which is the child and this process (whose handler lets the event pass).
bool Process::Interrupt() {
  static std::mutex consoleMu;  // one console at a time
  static const bool swallowed = ::SetConsoleCtrlHandler([](DWORD) -> BOOL { return TRUE; }, TRUE);
  (void)swallowed;
  std::lock_guard lock(consoleMu);
  if (Exited()) return false;
  ::FreeConsole();
  if (!::AttachConsole(static_cast<DWORD>(pid_))) return false;
  bool sent = ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
  ::FreeConsole();
  return sent;
}

void Process::Kill() {
  if (!Exited()) ::TerminateProcess(handleOf(processHandle_), 137);
}

}  // namespace corvane::e2e

#endif  // _WIN32
