/*
 * The non-Windows side of host registration. There is no registry here, so the registry calls
 * always fail, and host manifests go into Chrome's and Chromium's per-user folders under the home
 * directory.
 */
#ifndef _WIN32

#include "platform/registry.hpp"

namespace corvane::platform {

bool NativeHostsUseRegistry() { return false; }

base::Result<ProcessResult> RunSystemReg(const std::vector<std::string>&) {
  return base::Fail("reg: no registry on this platform");
}

base::Result<bool> RegistryKeyExists(std::string_view) {
  return base::Fail("registry: no registry on this platform");
}

base::Result<std::vector<std::filesystem::path>> NativeHostManifestDirs() {
  auto home = HomeDir();
  // A home directory that cannot be found passes its error through unchanged, and no directories
  // are given.
  if (!home) return std::unexpected(home.error());
  const auto config = *home / ".config";
  return std::vector<std::filesystem::path>{config / "google-chrome" / "NativeMessagingHosts",
                                            config / "chromium" / "NativeMessagingHosts"};
}

}  // namespace corvane::platform

#endif  // _WIN32
