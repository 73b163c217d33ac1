#pragma once
// What tests do differently on POSIX and on Windows: the environment, the home variable, temporary
// directories, owner-only access, symbolic links and named pipes.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/path_text.hpp"

namespace corvane::test {

// The variable the platform layer reads the home directory from.
#ifdef _WIN32
inline constexpr const char* kHomeVar = "USERPROFILE";
#else
inline constexpr const char* kHomeVar = "HOME";
#endif

// The variables as the platform layer reads them (GetEnv); an empty value stays set.
void SetEnv(std::string_view name, std::string_view value);
void UnsetEnv(std::string_view name);

// A new directory under the system's temporary directory (not removed by itself).
std::filesystem::path MakeTempDir(std::string_view prefix);

// The path as UTF-8 text.
inline std::string Text(const std::filesystem::path& p) { return base::PathText(p); }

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
