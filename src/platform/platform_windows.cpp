// The Windows implementation of the platform layer. Paths are UTF-16 at the system's interface and
// UTF-8 everywhere else.
#ifdef _WIN32

#include "platform/windows_util.hpp"

#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <thread>

#include "base/path_text.hpp"
#include "platform/platform.hpp"

namespace corvane::platform {

namespace fs = std::filesystem;
using win::Handle;
using win::opError;
using win::wide;

namespace {

// Writes every byte to a C runtime descriptor, in pieces of at most 1 MiB (1 << 20) because _write
// takes an unsigned count; a short write only drops the bytes it wrote, so the loop resends the
// rest. Returns false on the first failed write, and true at once for empty input.
bool writeAllFd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1u << 20));
    int n = ::_write(fd, bytes.data(), chunk);
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The console handler runs on a thread the system makes for it; it only counts the event, and a
// helper thread of ours calls the handlers once per event.
struct Interrupts {
  // Guards pending and handlers; the console handler and OnInterrupt both take it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::function<void()>> handlers;
  // Events counted but not yet handled: each one runs every handler once, so two quick Ctrl+C
  // presses give two rounds.
  int pending = 0;
  // Set by the first OnInterrupt call, so the helper thread and the console handler are set up
  // only once.
  bool installed = false;
};
Interrupts& interrupts() {
  static Interrupts* s = new Interrupts;  // never destroyed: the helper thread outlives main
  return *s;
}

// Body of the detached helper thread; it never returns.
void interruptLoop() {
  Interrupts& st = interrupts();
  std::unique_lock lock(st.mu);
  while (true) {
    // The predicate rechecks pending after each wakeup, so an event counted before the wait begins
    // is not lost.
    st.cv.wait(lock, [&] { return st.pending > 0; });
    --st.pending;
    // Handlers run from a copy with the lock released, so a handler may call OnInterrupt, and a
    // new event can be counted while the handlers run.
    auto copy = st.handlers;
    lock.unlock();
    for (auto& fn : copy) fn();
    lock.lock();
  }
}

// Ctrl+C, Ctrl+Break and console close are taken over; returning FALSE for any other event leaves
// it to the next handler or the system default.
BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT: {
      Interrupts& st = interrupts();
      {
        std::lock_guard lock(st.mu);
        ++st.pending;
      }
      // notify_one is enough because the helper thread is the only waiter.
      st.cv.notify_one();
      // The system ends the process as soon as the handler returns from a close event: wait here
      // (the system allows a few seconds) so that the running mode can stop and main can return.
      if (event == CTRL_CLOSE_EVENT) ::Sleep(INFINITE);
      return TRUE;
    }
    default: return FALSE;
  }
}

// One argument quoted so that CommandLineToArgvW and the C runtime read it back unchanged.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  // A non-empty argument with no blank, tab, newline, vertical tab or quote goes in bare; an empty
  // one falls through and becomes "".
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd.push_back(L'"');
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    // Backslashes are only counted here: whether they must be doubled depends on what comes after
    // them.
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and one more escapes the quote, so a\"b becomes
    // "a\\\"b"; backslashes before any other character stay as they are.
    if (c == L'"') cmd.append(backslashes * 2 + 1, L'\\');
    else cmd.append(backslashes, L'\\');
    backslashes = 0;
    cmd.push_back(c);
  }
  cmd.append(backslashes * 2, L'\\');
  cmd.push_back(L'"');
}

// A standard stream that is a console is written with WriteConsoleW: bytes written to a console are
// read in its code page (437 on an English system), which turns UTF-8 into other letters. Setting the
// console to UTF-8 instead would change it for the shell and every program after this one, and older
// consoles miscount the bytes of UTF-8 writes. Pipes and files get the bytes as they are.
class ConsoleOut {
 public:
  // console_ stays null unless the standard handle is valid, a character device and accepts
  // GetConsoleMode; a null console_ sends writeStd to the byte path.
  explicit ConsoleOut(DWORD which) {
    HANDLE h = ::GetStdHandle(which);
    DWORD mode = 0;
    // The null device is a character device too, but no console.
    if (h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) == FILE_TYPE_CHAR &&
        ::GetConsoleMode(h, &mode))
      console_ = h;
  }
  bool isConsole() const { return console_ != nullptr; }

  bool write(std::string_view bytes) {
    // The lock serializes whole writes and guards pending_, so the halves of a UTF-8 sequence
    // split across two calls are joined in order.
    std::lock_guard lock(mu_);
    std::wstring text = win::consoleTextFromUTF8(bytes, pending_);
    std::wstring_view rest = text;
    while (!rest.empty()) {
      // Pieces of at most 8192 units, never between the halves of a surrogate pair.
      std::size_t n = std::min<std::size_t>(rest.size(), 8192);
      // Holding back a lone high surrogate keeps the pair whole for the next WriteConsoleW call; n
      // > 1 keeps every piece at least one unit long.
      if (n < rest.size() && n > 1 && rest[n - 1] >= 0xD800 && rest[n - 1] <= 0xDBFF) --n;
      DWORD wrote = 0;
      // A call that reports zero units written counts as a failure; without that check the loop
      // would never end.
      if (!::WriteConsoleW(console_, rest.data(), static_cast<DWORD>(n), &wrote, nullptr) || wrote == 0)
        return false;
      // The unit count is capped at n, so an oversized report cannot move past the end of the
      // text.
      rest.remove_prefix(std::min<std::size_t>(wrote, n));
    }
    return true;
  }

 private:
  HANDLE console_ = nullptr;
  std::mutex mu_;
  std::string pending_;  // a UTF-8 sequence whose end comes with the next write
};

// Descriptor 1 maps to standard output; any other descriptor maps to standard error.
ConsoleOut& consoleOut(int fd) {
  // Never destroyed: a stream may still write while the process exits.
  static ConsoleOut* out = new ConsoleOut(STD_OUTPUT_HANDLE);
  static ConsoleOut* err = new ConsoleOut(STD_ERROR_HANDLE);
  return fd == 1 ? *out : *err;
}

// On a console the bytes are turned into UTF-16 text; on a pipe, a file or the null device they
// are written unchanged.
bool writeStd(int fd, std::string_view bytes) {
  ConsoleOut& console = consoleOut(fd);
  return console.isConsole() ? console.write(bytes) : writeAllFd(fd, bytes);
}

// The buffer of std::cout or std::cerr on a console.
class ConsoleStreamBuf : public std::streambuf {
 public:
  // The whole of buf_ is the put area; nothing goes to the console until it fills or the stream is
  // flushed.
  explicit ConsoleStreamBuf(ConsoleOut& out) : out_(out) { setp(buf_, buf_ + sizeof buf_); }

 protected:
  // Called when the put area is full, or with eof to flush. drain() resets the put area first, so
  // there is room for c.
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }
  // Called by flush() and std::endl; a failed console write makes the stream report failure.
  int sync() override { return drain() ? 0 : -1; }

 private:
  // The put area is reset before writing, so the buffered bytes are dropped even when the write
  // fails.
  bool drain() {
    const std::size_t n = static_cast<std::size_t>(pptr() - pbase());
    setp(buf_, buf_ + sizeof buf_);
    return n == 0 || out_.write(std::string_view(buf_, n));
  }

  ConsoleOut& out_;
  char buf_[4096];
};

// Example: unixSeconds 0 gives 116444736000000000 ticks.
std::int64_t unixToFiletimeTicks(std::int64_t unixSeconds) {
  return (unixSeconds + 11644473600LL) * 10000000LL;  // 100 ns steps since 1601-01-01
}

}  // namespace

// On Windows the native form of a path is already a UTF-16 std::wstring.
std::wstring win::wide(const fs::path& path) { return path.native(); }

// Returns the length of the part of bytes that ends on a whole UTF-8 sequence. For bytes ending in
// E2 82 (two of a three-byte sequence) the loop backs over 82, the lead E2 needs 3, only 2 are
// there, and the result is the size minus 2.
std::size_t win::completeUTF8Prefix(std::string_view bytes) {
  // Back over at most three continuation bytes to the last lead byte.
  std::size_t i = bytes.size();
  for (int back = 0; back < 3 && i > 0 && (static_cast<unsigned char>(bytes[i - 1]) & 0xC0) == 0x80; ++back)
    --i;
  // Only continuation bytes: nothing to wait for, so all of it counts as whole.
  if (i == 0) return bytes.size();
  const auto lead = static_cast<unsigned char>(bytes[i - 1]);
  // A byte that cannot start a sequence needs 0, so the tail is passed on and the converter
  // reports it.
  const std::size_t need = lead >= 0xF0 && lead <= 0xF4   ? 4
                           : lead >= 0xE0 && lead <= 0xEF ? 3
                           : lead >= 0xC2 && lead <= 0xDF ? 2
                                                          : 0;
  return need != 0 && bytes.size() - (i - 1) < need ? i - 1 : bytes.size();
}

// Returns the UTF-16 text of pending plus bytes, up to the last whole UTF-8 sequence, and leaves
// the unfinished tail in pending for the next call.
std::wstring win::consoleTextFromUTF8(std::string_view bytes, std::string& pending) {
  std::string joined;
  if (!pending.empty()) {
    // The join is only made when there is a held tail, so the common case converts bytes without
    // copying them.
    joined = std::move(pending);
    joined.append(bytes);
    bytes = joined;
  }
  const std::size_t whole = completeUTF8Prefix(bytes);
  std::string rest(bytes.substr(whole));
  bytes = bytes.substr(0, whole);
  std::wstring out;
  if (!bytes.empty()) {
    // Bytes that are no UTF-8 become U+FFFD, as the system converts without MB_ERR_INVALID_CHARS.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(), n);
  }
  pending = std::move(rest);
  return out;
}

// Turns a Windows error code into a short lower-case text with no trailing period, for use after a
// colon in messages.
std::string win::errorText(DWORD err) {
  // The texts the POSIX build gives for the errors that callers and people meet most.
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH: return "no such file or directory";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return "permission denied";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return "file exists";
    case ERROR_DIRECTORY: return "not a directory";
    case ERROR_DIR_NOT_EMPTY: return "directory not empty";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "no space left on device";
    case ERROR_FILENAME_EXCED_RANGE: return "file name too long";
    case ERROR_INVALID_NAME: return "invalid argument";
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return "broken pipe";
    default: break;
  }
  wchar_t* buf = nullptr;
  // Other codes take the system's English message, so the text does not depend on the user's
  // language.
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      err, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) text = base::UTF8FromWide(std::wstring_view(buf, n));
  if (buf) ::LocalFree(buf);
  // Trailing line breaks, periods and blanks are trimmed; for example "The handle is invalid.\r\n"
  // becomes "The handle is invalid" before the first letter is lowered.
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' '))
    text.pop_back();
  // A code the system has no text for becomes "error " plus its number.
  if (text.empty()) return "error " + std::to_string(err);
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Builds a message such as "open C:\x: no such file or directory".
base::Error win::opError(std::string_view op, const fs::path& path, DWORD err) {
  return base::Error(std::string(op) + " " + base::PathText(path) + ": " + errorText(err));
}

// Returns the bytes of the current process user's SID.
base::Result<std::vector<unsigned char>> win::currentUserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
    return base::Fail("open process token: " + errorText(::GetLastError()));
  Handle guard(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // The buffer is at least one byte, so data() is never null.
  std::vector<unsigned char> buf(size ? size : 1);
  if (!::GetTokenInformation(token, TokenUser, buf.data(), size, &size))
    return base::Fail("query process token: " + errorText(::GetLastError()));
  auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
  DWORD sidLen = ::GetLengthSid(user->User.Sid);
  // The SID is copied out because user points into buf, which is freed on return.
  std::vector<unsigned char> sid(sidLen);
  if (!::CopySid(sidLen, sid.data(), user->User.Sid))
    return base::Fail("copy user sid: " + errorText(::GetLastError()));
  return sid;
}

// Builds a descriptor whose access list has one entry: full access for the current user. With
// inheritable set, files and folders made inside the object get that entry as well.
base::Result<win::OwnerOnlySecurity> win::OwnerOnlySecurity::Make(bool inheritable) {
  auto sid = currentUserSid();
  if (!sid) return std::unexpected(sid.error());
  OwnerOnlySecurity s;
  s.sid_ = std::move(*sid);
  auto* psid = reinterpret_cast<PSID>(s.sid_.data());
  // Size of the ACL header plus one allowed entry sized for this SID.
  DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(psid);
  // The descriptor and the ACL keep pointers into these vectors. Moving the object out keeps their
  // buffers, but any change that reallocates them would leave those pointers dangling.
  s.acl_.assign(aclSize, 0);
  auto* acl = reinterpret_cast<PACL>(s.acl_.data());
  DWORD flags = inheritable ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
  s.descriptor_.assign(SECURITY_DESCRIPTOR_MIN_LENGTH, 0);
  auto* sd = reinterpret_cast<PSECURITY_DESCRIPTOR>(s.descriptor_.data());
  if (!::InitializeAcl(acl, aclSize, ACL_REVISION) ||
      !::AddAccessAllowedAceEx(acl, ACL_REVISION, flags, GENERIC_ALL, psid) ||
      !::InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(sd, TRUE, acl, FALSE) ||
      // Protected: nothing is inherited from the parent folder.
      !::SetSecurityDescriptorControl(sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return base::Fail("build owner-only access list: " + errorText(::GetLastError()));
  return s;
}

// The returned pointer and the descriptor it names stay valid only while this object lives;
// handles opened with it are not inherited.
SECURITY_ATTRIBUTES* win::OwnerOnlySecurity::attributes() {
  attrs_.nLength = sizeof attrs_;
  attrs_.lpSecurityDescriptor = descriptor_.data();
  attrs_.bInheritHandle = FALSE;
  return &attrs_;
}

base::Result<fs::path> HomeDir() {
  // An empty value counts as not defined.
  if (auto home = GetEnv("USERPROFILE"); home && !home->empty()) return base::PathFromUTF8(*home);
  return base::Fail("%userprofile% is not defined");
}

base::Result<fs::path> LocalAppDataDir() {
  if (auto dir = GetEnv("LOCALAPPDATA"); dir && !dir->empty()) return base::PathFromUTF8(*dir);
  auto home = HomeDir();
  if (!home) return std::unexpected(home.error());
  // Used only when %LOCALAPPDATA% is missing or empty.
  return *home / "AppData" / "Local";
}

base::Result<fs::path> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::Fail("GetModuleFileName: " + win::errorText(::GetLastError()));
    // A result equal to the buffer size means the name was cut short, so the buffer doubles and
    // the call is tried again.
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::int64_t ProcessID() { return static_cast<std::int64_t>(::GetCurrentProcessId()); }

bool SecureRandom(char* out, std::size_t n) {
  while (n > 0) {
    // BCryptGenRandom takes a ULONG count, so large requests are filled 1 GiB (1 << 30) at a time.
    ULONG piece = static_cast<ULONG>(std::min<std::size_t>(n, 1u << 30));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out), piece,
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      return false;
    out += piece;
    n -= piece;
  }
  return true;
}

// The UTF-16 command line is split again, because argv holds text in the ANSI code page; if that
// fails, argv is used as it is. Either way the program name is left out.
std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wargv == nullptr) {
    if (argc > 1) out.assign(argv + 1, argv + argc);
    return out;
  }
  for (int i = 1; i < n; ++i) out.push_back(base::UTF8FromWide(wargv[i]));
  ::LocalFree(wargv);
  return out;
}

std::optional<std::string> GetEnv(std::string_view name) {
  std::wstring wname = base::WideFromUTF8(name);
  std::wstring buf(256, L'\0');
  while (true) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      // Any error other than "not found" also gives an empty string, not nullopt.
      return std::string();
    }
    if (n < buf.size()) {
      buf.resize(n);
      return base::UTF8FromWide(buf);
    }
    // When the buffer is too small, n is the size needed including the terminator, so one more
    // pass fits the value unless it changed in between.
    buf.resize(n);
  }
}

// Chosen at compile time; any target other than x64 or ARM64 reports windows/386.
std::string_view PlatformText() {
#if defined(__x86_64__) || defined(_M_X64)
  return "windows/amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "windows/arm64";
#else
  return "windows/386";
#endif
}

void SetBinaryStdio() {
  // Native-messaging frames hold arbitrary bytes: text mode would turn LF into CR LF and stop
  // reading at a 0x1A byte.
  ::_setmode(0, _O_BINARY);
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
}

void IgnoreBrokenPipe() {}  // a write to a closed pipe fails with an error on Windows

void RaiseDescriptorLimit() {}  // sockets are handles, which no per-process soft limit counts

bool WriteStdout(std::string_view bytes) { return writeStd(1, bytes); }
bool WriteStderr(std::string_view bytes) { return writeStd(2, bytes); }

// Each ConsoleStreamBuf is allocated once and never freed; a stream that is not a console keeps
// its own buffer.
void UseConsoleText(std::ostream& out, std::ostream& err) {
  // Never destroyed: the streams are flushed once more while the process exits.
  if (ConsoleOut& o = consoleOut(1); o.isConsole()) out.rdbuf(new ConsoleStreamBuf(o));
  if (ConsoleOut& e = consoleOut(2); e.isConsole()) err.rdbuf(new ConsoleStreamBuf(e));
}

// Reads at most 1 MiB per call; returns 0 at end of input and -1 on error.
std::int64_t ReadStdin(char* buf, std::size_t n) {
  unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(n, 1u << 20));
  int r = ::_read(0, buf, chunk);
  return r < 0 ? -1 : static_cast<std::int64_t>(r);
}

// The first call starts the helper thread and installs the console handler while the lock is held;
// later calls only add to the list, and every handler runs for each event.
void OnInterrupt(std::function<void()> fn) {
  Interrupts& st = interrupts();
  std::lock_guard lock(st.mu);
  st.handlers.push_back(std::move(fn));
  if (st.installed) return;
  st.installed = true;
  std::thread(interruptLoop).detach();
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

base::Result<SpawnedProcess> SpawnProcess(const fs::path& program, const std::vector<std::string>& args,
                                          const SpawnOptions& options) {
  // CreateProcessW is given this path directly, so no search path is consulted.
  if (!program.is_absolute())
    return base::Fail("run " + base::PathText(program) + ": program path is not absolute");
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Each pipe is {read end, write end}; the ends the child gets are inheritable.
  Handle in[2], out[2], err[2];
  // childReads names the pipe's direction: for stdin the child reads, so the parent's write end is
  // made non-inheritable; for output the parent's read end is.
  auto makePipe = [&](Handle(&p)[2], bool childReads) {
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, &inherit, 0)) return false;
    p[0] = Handle(r);
    p[1] = Handle(w);
    ::SetHandleInformation(childReads ? w : r, HANDLE_FLAG_INHERIT, 0);
    return true;
  };
  Handle null;
  if (options.pipeStdin) {
    if (!makePipe(in, true)) return base::Fail("pipe: " + win::errorText(::GetLastError()));
  } else {
    // Without a stdin pipe the child reads from NUL and sees end of input at once.
    null = Handle(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr));
    if (!null.valid()) return base::Fail("open NUL: " + win::errorText(::GetLastError()));
  }
  // With mergeOutput, no stderr pipe is made and the child's stderr is the same write end as its
  // stdout.
  if (!makePipe(out, false) || (!options.mergeOutput && !makePipe(err, false)))
    return base::Fail("pipe: " + win::errorText(::GetLastError()));
  HANDLE childIn = options.pipeStdin ? in[0].get() : null.get();
  HANDLE childOut = out[1].get();
  HANDLE childErr = options.mergeOutput ? out[1].get() : err[1].get();

  std::wstring cmd;
  appendQuoted(cmd, wide(program));
  for (const auto& a : args) {
    cmd.push_back(L' ');
    appendQuoted(cmd, base::WideFromUTF8(a));
  }
  // The environment block is a list of NUL-terminated strings ending in one more NUL; an empty
  // list still needs two NULs.
  std::wstring envBlock;
  if (options.environment) {
    for (const auto& e : *options.environment) {
      envBlock += base::WideFromUTF8(e);
      envBlock.push_back(L'\0');
    }
    envBlock.push_back(L'\0');
    if (options.environment->empty()) envBlock.push_back(L'\0');
  }

  // Only these handles go to the child, even though bInheritHandle is TRUE; other inheritable
  // handles of this process stay out.
  std::vector<HANDLE> inherited{childIn, childOut};
  if (childErr != childOut) inherited.push_back(childErr);
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize))
    return base::Fail(opError("fork/exec", program, ::GetLastError()));
  ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                              inherited.size() * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  if (options.ownConsole) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    // A new console's window is kept hidden.
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  si.StartupInfo.hStdInput = childIn;
  si.StartupInfo.hStdOutput = childOut;
  si.StartupInfo.hStdError = childErr;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  // A process group (or a console) of its own, so that a console interrupt reaches the child alone.
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT |
                      (options.ownConsole ? CREATE_NEW_CONSOLE : CREATE_NEW_PROCESS_GROUP);
  BOOL ok = ::CreateProcessW(wide(program).c_str(), cmd.data(), nullptr, nullptr, TRUE, flags,
                             options.environment ? envBlock.data() : nullptr, nullptr, &si.StartupInfo, &pi);
  // The error is saved before DeleteProcThreadAttributeList can replace it.
  DWORD startErr = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  if (!ok) return base::Fail(opError("fork/exec", program, startErr));
  ::CloseHandle(pi.hThread);
  // The caller owns the process handle and each pipe end returned here. The child's ends are
  // closed when the Handle arrays go out of scope, so the parent's reads see end of file once the
  // child closes its ends.
  SpawnedProcess child;
  child.pid = static_cast<std::int64_t>(pi.dwProcessId);
  child.processHandle = reinterpret_cast<std::intptr_t>(pi.hProcess);
  if (options.pipeStdin) child.stdinPipe = reinterpret_cast<std::intptr_t>(in[1].release());
  child.stdoutPipe = reinterpret_cast<std::intptr_t>(out[0].release());
  if (!options.mergeOutput) child.stderrPipe = reinterpret_cast<std::intptr_t>(err[0].release());
  return child;
}

base::Result<ProcessResult> RunProcess(const fs::path& program, const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout) {
  const std::string programText = base::PathText(program);
  if (!program.is_absolute()) return base::Fail("run " + programText + ": program path is not absolute");

  // The output arrives through a named pipe read with overlapped I/O, so that the time-out holds
  // even while the child (or a program it started) keeps the pipe open.
  static std::atomic<unsigned> counter{0};
  // The name is made unique by process id, call counter and tick count;
  // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail if the name is already taken.
  std::wstring pipeName = L"\\\\.\\pipe\\corvane-run-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                          std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
  Handle reader(::CreateNamedPipeW(
      pipeName.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0, nullptr));
  if (!reader.valid()) return base::Fail("pipe: " + win::errorText(::GetLastError()));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // The write end is opened without overlapped mode, since the child writes to it as an ordinary
  // handle.
  Handle writer(::CreateFileW(pipeName.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!writer.valid()) return base::Fail("pipe: " + win::errorText(::GetLastError()));
  Handle null(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                            0, nullptr));
  if (!null.valid()) return base::Fail("open NUL: " + win::errorText(::GetLastError()));

  std::wstring cmd;
  appendQuoted(cmd, wide(program));
  for (const auto& a : args) {
    cmd.push_back(L' ');
    appendQuoted(cmd, base::WideFromUTF8(a));
  }

  // Only the three standard handles are inherited, never another thread's pipe ends.
  HANDLE inherited[2] = {null.get(), writer.get()};
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize))
    return base::Fail("fork/exec " + programText + ": " + win::errorText(::GetLastError()));
  ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                              nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null.get();
  si.StartupInfo.hStdOutput = writer.get();
  si.StartupInfo.hStdError = writer.get();
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  // Unlike SpawnProcess, the child shares this process's console and process group and gets this
  // process's environment.
  BOOL ok = ::CreateProcessW(wide(program).c_str(), cmd.data(), nullptr, nullptr, TRUE,
                             EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                             &si.StartupInfo, &pi);
  DWORD startErr = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  // The parent's copies are closed, so the pipe breaks only when the child and any program it
  // started have closed theirs.
  writer.reset();
  null.reset();
  if (!ok) return base::Fail(opError("fork/exec", program, startErr));
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);

  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  char buf[4096];
  while (true) {
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    ::ResetEvent(event.get());
    DWORD got = 0;
    // A read may finish at once, returning TRUE with got set; otherwise it is pending and the wait
    // below finishes it.
    if (!::ReadFile(reader.get(), buf, sizeof buf, &got, &ov)) {
      DWORD err = ::GetLastError();
      if (err != ERROR_IO_PENDING) break;  // ERROR_BROKEN_PIPE: every writer has gone
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      DWORD wait =
          left.count() <= 0 ? 0 : static_cast<DWORD>(std::min<std::int64_t>(left.count(), 0x7FFFFFFF));
      if (::WaitForSingleObject(event.get(), wait) != WAIT_OBJECT_0) {
        ::CancelIoEx(reader.get(), &ov);
        ::GetOverlappedResult(reader.get(), &ov, &got, TRUE);
        timedOut = true;
        break;
      }
      if (!::GetOverlappedResult(reader.get(), &ov, &got, FALSE)) break;
    }
    // A zero-byte result is not end of output; end comes as a broken pipe.
    if (got == 0) continue;
    result.output.append(buf, got);
  }
  reader.reset();
  // On time-out the child is ended with exit code 1 and awaited, so it never outlives this call.
  if (timedOut) ::TerminateProcess(process.get(), 1);
  ::WaitForSingleObject(process.get(), INFINITE);
  if (timedOut)
    return base::Fail("run " + programText + ": timed out after " + std::to_string(timeout.count()) + " ms");
  DWORD code = 0;
  // Exit code -1 means the code could not be read.
  result.exitCode = ::GetExitCodeProcess(process.get(), &code) ? static_cast<int>(code) : -1;
  return result;
}

// Kernel plus user time of the calling thread; zero if the query fails.
std::chrono::nanoseconds ThreadCpuTime() {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetThreadTimes(::GetCurrentThread(), &created, &exited, &kernel, &user)) return {};
  auto ticks = [](const FILETIME& f) {
    return (static_cast<std::int64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
  };
  return std::chrono::nanoseconds((ticks(kernel) + ticks(user)) * 100);  // 100 ns units
}

std::int32_t LocalOffsetSeconds(std::int64_t unixSeconds) {
  // The system's own zone rules (the C runtime would read TZ with rules of its own).
  std::int64_t ticks = unixToFiletimeTicks(unixSeconds);
  SYSTEMTIME utc{}, local{};
  FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFF),
              static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32)};
  FILETIME lft{};
  // Negative ticks are times before 1601, which FILETIME cannot hold.
  if (ticks >= 0 && ::FileTimeToSystemTime(&ft, &utc) &&
      ::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) && ::SystemTimeToFileTime(&local, &lft)) {
    std::int64_t localTicks = (static_cast<std::int64_t>(lft.dwHighDateTime) << 32) | lft.dwLowDateTime;
    return static_cast<std::int32_t>((localTicks - ticks) / 10000000LL);
  }
  // Outside the system's calendar: the zone's standard offset.
  TIME_ZONE_INFORMATION tz{};
  if (::GetTimeZoneInformation(&tz) == TIME_ZONE_ID_INVALID) return 0;
  // Bias is in minutes, with UTC = local + Bias, so a bias of -60 gives +3600 seconds; a daylight
  // bias is not added.
  return static_cast<std::int32_t>(-tz.Bias * 60);
}

fs::path SystemDirectory() {
  std::wstring buf(MAX_PATH, L'\0');
  UINT n = ::GetSystemDirectoryW(buf.data(), static_cast<UINT>(buf.size()));
  // When the buffer is too small, n is the size needed including the terminator, so the second
  // call fits.
  if (n >= buf.size()) {
    buf.resize(n);
    n = ::GetSystemDirectoryW(buf.data(), static_cast<UINT>(buf.size()));
  }
  // An empty path means the directory could not be read.
  if (n == 0 || n >= buf.size()) return {};
  buf.resize(n);
  return fs::path(buf);
}

}  // namespace corvane::platform

#endif  // _WIN32
