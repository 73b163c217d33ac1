/*
 * Implements the test portability helpers. Win32 calls are used under _WIN32, and libc calls
 * elsewhere. JsonInner and RegistryDefaultValue are shared by both branches. The Windows branch
 * also detects wine and works around it: the time zone cannot be changed in-process, ACLs may not
 * be kept, and symlinks may be reported as made when none exists. Each of these is turned into a
 * skipped test or a failure instead of a wrong pass.
 */
#include "support/portable.hpp"

#ifdef _WIN32
#include <aclapi.h>
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#endif

#include <atomic>
#include <chrono>
#include <ctime>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "platform/platform.hpp"
#include "platform/registry.hpp"

namespace corvane::test {

namespace fs = std::filesystem;

// AppendQuoted writes the text with its surrounding quotes, so dropping the first and last
// characters leaves the escaped body.
std::string JsonInner(std::string_view text) {
  std::string quoted;
  base::AppendQuoted(quoted, text, true);
  return quoted.substr(1, quoted.size() - 2);
}

// "/ve" asks reg for the key's default value. The value starts after the 6 characters of "REG_SZ"
// and the spaces after them, and runs to the line end. For example, "    (Default)    REG_SZ
// C:\x" gives "C:\x". When no line end follows, substr clamps to the end of the output.
std::optional<std::string> RegistryDefaultValue(std::string_view key) {
  auto r = platform::RunSystemReg({"query", std::string(key), "/ve"});
  if (!r || r->exitCode != 0) return std::nullopt;
  // "    (Default)    REG_SZ    <value>"
  const auto at = r->output.find("REG_SZ");
  if (at == std::string::npos) return std::nullopt;
  const auto from = r->output.find_first_not_of(' ', at + 6);
  // A REG_SZ with nothing after it is an empty value that is set, not an absent one.
  if (from == std::string::npos) return std::string();
  return r->output.substr(from, r->output.find_first_of("\r\n", from) - from);
}

#ifdef _WIN32

// Wine's ntdll exports wine_get_version and the Windows ntdll does not, so finding that export
// identifies wine.
bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// On Windows, the zone counts as in force when TZ holds exactly tz. For "UTC0" it also counts when
// the system zone has a zero offset in both winter and summer, that is, UTC with no daylight
// saving.
bool UseZone(std::string_view tz) {
  // A Windows process keeps the zone it started with: the system's, or under wine the one TZ named
  // when it started (ctest sets it for some test programs).
  bool inForce = platform::GetEnv("TZ") == std::optional<std::string>(tz);
  if (!inForce && tz == "UTC0") {
    constexpr std::int64_t kWinter = 1736000000, kSummer = 1752000000;  // January and July 2025
    inForce = platform::LocalOffsetSeconds(kWinter) == 0 && platform::LocalOffsetSeconds(kSummer) == 0;
  }
  if (inForce) return true;
  // GTEST_SKIP returns from its enclosing function, which must return void. The lambda supplies
  // that function, so this function can still return false.
  [&] {
    GTEST_SKIP() << "a Windows process keeps the zone it started with, so the zone " << tz
                 << " cannot be set for this test";
  }();
  return false;
}

bool AccessListsKept() {
  // A folder the platform layer makes owner-only, read back.
  static const bool kept = [] {
    const fs::path probe = MakeTempDir("corvane-acl-probe");
    bool kept =
        platform::MakeDirs(probe / "owner-only", 0700) && OwnerOnly(probe / "owner-only").value_or(false);
    std::error_code ec;
    fs::remove_all(probe, ec);
    return kept;
  }();
  return kept;
}

void SetEnv(std::string_view name, std::string_view value) {
  ::SetEnvironmentVariableW(base::WideFromUTF8(name).c_str(), base::WideFromUTF8(value).c_str());
}

void UnsetEnv(std::string_view name) { ::SetEnvironmentVariableW(base::WideFromUTF8(name).c_str(), nullptr); }

fs::path MakeTempDir(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  for (int i = 0; i < 100; ++i) {
    // The process id, a per-process counter and the tick count make each name differ.
    // CreateDirectoryW fails on an existing name, so the loop retries with the next counter value.
    fs::path p = fs::temp_directory_path() /
                 (std::string(prefix) + "-" + std::to_string(::GetCurrentProcessId()) + "-" +
                  std::to_string(counter.fetch_add(1)) + "-" + std::to_string(::GetTickCount64()));
    if (::CreateDirectoryW(p.c_str(), nullptr)) return p;
  }
  // After 100 failed attempts there is no directory to return, so the process ends.
  std::abort();
}

base::Result<bool> OwnerOnly(const fs::path& p) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The descriptor returned in sd owns dacl, so dacl is only read before LocalFree(sd).
  DWORD rc = ::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS)
    return base::Fail("read access list of " + Text(p) + ": error " + std::to_string(rc));
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  // The first call only asks for the buffer size the token's user record needs.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size ? size : 1);
  ::GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  ::CloseHandle(token);
  PSID me = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  bool only = dacl != nullptr;  // a null access list grants everyone everything
  bool granted = false;
  // Only access-allowed entries are considered. The result is true only when every such entry
  // names the current user and at least one does, so an empty list gives false.
  for (DWORD i = 0; only && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (::EqualSid(sid, me)) granted = true;
    else only = false;
  }
  ::LocalFree(sd);
  return only && granted;
}

base::Result<bool> HasMode(const fs::path& p, int mode) {
  auto only = OwnerOnly(p);
  if (!only) return only;
  // Windows keeps only owner-only or not. For example, 0700 and 0600 both match an owner-only ACL,
  // while 0755 matches one that is not owner-only.
  return *only == ((mode & 077) == 0);
}

base::Status MakeSymlink(const fs::path& target, const fs::path& link, bool dir) {
  // The unprivileged flag lets the link be made without elevation where the system allows it.
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (dir ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags))
    return base::Fail("symlink " + Text(link) + ": error " + std::to_string(::GetLastError()));
  // wine reports success and makes nothing.
  DWORD attrs = ::GetFileAttributesW(link.c_str());
  // A real link carries the reparse-point attribute, so its absence shows that nothing was made.
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT))
    return base::Fail("symlink " + Text(link) + ": reported made, but there is no link (as under wine)");
  return {};
}

#else

bool UnderWine() { return false; }

// tzset makes the C library reread TZ, so local-time conversions after this call use the new zone.
bool UseZone(std::string_view tz) {
  SetEnv("TZ", tz);
  ::tzset();
  return true;
}

// POSIX mode bits are always kept, so owner-only checks always apply here.
bool AccessListsKept() { return true; }

// The final 1 overwrites any existing value.
void SetEnv(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void UnsetEnv(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

fs::path MakeTempDir(std::string_view prefix) {
  // mkdtemp replaces the trailing XXXXXX in place with unique characters and creates the directory
  // with mode 0700.
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    // A test cannot go on without its directory; say why before ending (a full disk, most often).
    std::fprintf(stderr, "test: mkdtemp %s: %s\n", tmpl.c_str(), std::strerror(errno));
    std::abort();
  }
  return tmpl;
}

base::Result<bool> OwnerOnly(const fs::path& p) {
  struct stat sb {};
  if (::stat(p.c_str(), &sb) != 0) return base::Fail("stat " + p.string() + ": " + std::strerror(errno));
  // The mask 077 selects the group and other bits. None may be set.
  return (sb.st_mode & 077) == 0;
}

base::Result<bool> HasMode(const fs::path& p, int mode) {
  struct stat sb {};
  if (::stat(p.c_str(), &sb) != 0) return base::Fail("stat " + p.string() + ": " + std::strerror(errno));
  // The mask 0777 drops the file-type, setuid, setgid and sticky bits, so 0700 matches only a
  // directory or file whose permission bits are exactly 0700.
  return static_cast<int>(sb.st_mode & 0777) == mode;
}

// POSIX symlinks do not distinguish files from folders, so the dir flag is unused.
base::Status MakeSymlink(const fs::path& target, const fs::path& link, bool) {
  if (::symlink(target.c_str(), link.c_str()) != 0)
    return base::Fail("symlink " + link.string() + ": " + std::strerror(errno));
  return {};
}

#endif

}  // namespace corvane::test
