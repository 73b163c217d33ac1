/*
 * The Windows side of host registration. Chrome finds the host through an HKCU key, so keys are
 * checked with the registry API, reg.exe is run only from the system directory, and no manifest
 * folders are returned.
 */
#ifdef _WIN32

#include "platform/registry.hpp"

#include "base/path_text.hpp"
#include "platform/windows_util.hpp"

namespace corvane::platform {

bool NativeHostsUseRegistry() { return true; }

base::Result<ProcessResult> RunSystemReg(const std::vector<std::string>& args) {
  // The system's own reg.exe: a reg.exe in the working directory or on the search path never runs.
  auto dir = SystemDirectory();
  if (dir.empty()) return base::Fail("reg: cannot find the system directory");
  return RunProcess(dir / "reg.exe", args);
}

base::Result<bool> RegistryKeyExists(std::string_view key) {
  std::string_view sub = key;
  // Both spellings of the root are accepted. With the backslash the prefixes are 5 and 18
  // characters long, so "HKCU\Software\X" leaves "Software\X" to open under HKEY_CURRENT_USER.
  if (sub.starts_with("HKCU\\")) sub.remove_prefix(5);
  else if (sub.starts_with("HKEY_CURRENT_USER\\")) sub.remove_prefix(18);
  else return base::Fail("open registry key " + std::string(key) + ": only HKCU keys are looked up");
  HKEY opened = nullptr;
  const std::wstring wideSub = base::WideFromUTF8(sub);
  const LSTATUS st = ::RegOpenKeyExW(HKEY_CURRENT_USER, wideSub.c_str(), 0, KEY_QUERY_VALUE, &opened);
  // Only existence matters, so the handle is closed at once.
  if (st == ERROR_SUCCESS) {
    ::RegCloseKey(opened);
    return true;
  }
  // A missing key is an answer, not a failure. Access denied or any other status becomes an error
  // naming the key.
  if (st == ERROR_FILE_NOT_FOUND) return false;
  return base::Fail("open registry key " + std::string(key) + ": " + win::errorText(static_cast<DWORD>(st)));
}

base::Result<std::vector<std::filesystem::path>> NativeHostManifestDirs() {
  return std::vector<std::filesystem::path>{};  // Chrome reads the registry key instead
}

}  // namespace corvane::platform

#endif  // _WIN32
