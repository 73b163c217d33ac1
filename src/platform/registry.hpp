#pragma once
// Where Chrome finds the current user's native-messaging hosts. On Windows a registry key under
// HKCU names the manifest and is written by the system's own reg.exe; elsewhere there is no registry
// and the manifest itself is placed in the browsers' per-user host directories.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/platform.hpp"

namespace corvane::platform {

// True where native-messaging hosts are registered in the registry.
bool NativeHostsUseRegistry();

// Runs reg.exe from the Windows system directory (never one found on the search path) with the
// arguments, capturing its combined output. Fails to start where there is no registry.
base::Result<ProcessResult> RunSystemReg(const std::vector<std::string>& args);

// Whether a key of the current user's registry ("HKCU\\..." as reg.exe names it) exists, from the
// registry's own answer, which unlike reg.exe's messages does not depend on the system's language.
// Fails where there is no registry, for another root, and when the key cannot be opened for another
// reason.
base::Result<bool> RegistryKeyExists(std::string_view key);

// The per-user native-messaging host directories of Chrome and Chromium (empty on Windows).
base::Result<std::vector<std::filesystem::path>> NativeHostManifestDirs();

}  // namespace corvane::platform
