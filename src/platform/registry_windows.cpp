#ifdef _WIN32

#include "platform/registry.hpp"

namespace corvane::platform {

bool NativeHostsUseRegistry() { return true; }

base::Result<ProcessResult> RunSystemReg(const std::vector<std::string>& args) {
  // The system's own reg.exe: a reg.exe in the working directory or on the search path never runs.
  auto dir = SystemDirectory();
  if (dir.empty()) return base::Fail("reg: cannot find the system directory");
  return RunProcess(dir / "reg.exe", args);
}

base::Result<std::vector<std::filesystem::path>> NativeHostManifestDirs() {
  return std::vector<std::filesystem::path>{};  // Chrome reads the registry key instead
}

}  // namespace corvane::platform

#endif  // _WIN32
