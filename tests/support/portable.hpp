#pragma once
// What tests do differently on POSIX and on Windows: the environment, the home variable, temporary
// directories, owner-only access, symbolic links and named pipes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/path_text.hpp"

namespace corvane::test {

// The variable the platform layer reads the home directory from, and the platform as the core
// names it.
#ifdef _WIN32
inline constexpr const char* kHomeVar = "USERPROFILE";
inline constexpr std::string_view kPlatform = "windows/amd64";
#else
inline constexpr const char* kHomeVar = "HOME";
inline constexpr std::string_view kPlatform = "linux/amd64";
#endif

// The variables as the platform layer reads them (GetEnv); an empty value stays set.
void SetEnv(std::string_view name, std::string_view value);
void UnsetEnv(std::string_view name);

// A new directory under the system's temporary directory (not removed by itself).
std::filesystem::path MakeTempDir(std::string_view prefix);

// The path as UTF-8 text.
inline std::string Text(const std::filesystem::path& p) { return base::PathText(p); }

// The text as it stands between the quotes of a JSON string written by the core (a Windows path's
// backslashes doubled).
std::string JsonInner(std::string_view text);

// Makes tz (a POSIX TZ text) the zone of local times in this process and returns true: the caller
// then checks what depends on the zone. A Windows process keeps the zone it started with: there it
// returns true only where that is the zone (under wine, TZ names it at the start), and otherwise
// marks the test skipped and returns false.
bool UseZone(std::string_view tz);

// True in a Windows program that wine runs.
bool UnderWine();

// False where the system does not keep the access list a file is created with (wine keeps only
// what the Unix mode bits say), so owner-only access cannot be checked.
bool AccessListsKept();
inline constexpr std::string_view kAccessListsUnkept =
    "wine does not keep the access list a file is created with: owner-only access is not checked here";

// The default value of a registry key under HKCU as the system's reg.exe reads it; none when the
// key is absent (or there is no registry).
std::optional<std::string> RegistryDefaultValue(std::string_view key);

// True when only the current user may access the file or folder: no group or other mode bits on
// POSIX, an access list that grants the current user alone on Windows.
base::Result<bool> OwnerOnly(const std::filesystem::path& p);

// True when the file or folder has exactly this mode on POSIX; on Windows, where only owner-only
// access (no group or other bits) is kept, when its access list is owner-only exactly as the mode is.
base::Result<bool> HasMode(const std::filesystem::path& p, int mode);

// A symbolic link at link naming target (a file, or a folder with dir).
base::Status MakeSymlink(const std::filesystem::path& target, const std::filesystem::path& link,
                         bool dir = false);

}  // namespace corvane::test
