#pragma once
// What several fuzz targets share: a failed property aborts (libFuzzer keeps the input), a logger
// that drops every line, and a home directory of their own made once per process.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/logger.hpp"

namespace corvane::fuzz {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

inline base::Logger& QuietLogger() {
  static base::Logger logger([](void*, std::string_view) {}, nullptr);
  return logger;
}

// A fresh temporary directory as HOME, so that whatever touches the disk stays inside it. Removed at
// exit; the shared secret of the extension link is written into it when one is given.
inline const std::filesystem::path& TempHome(std::string_view sharedSecret = {}) {
  static const std::filesystem::path home = [&] {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    std::filesystem::path dir = pattern;
    setenv("HOME", dir.c_str(), 1);
    unsetenv("CORVANE_SHARED_SECRET");
    if (!sharedSecret.empty()) {
      std::filesystem::create_directories(dir / ".corvane");
      FILE* f = std::fopen((dir / ".corvane" / "corvane.shared.json").c_str(), "w");
      if (f == nullptr) std::abort();
      std::fprintf(f, "{\"sharedSecret\":\"%.*s\"}\n", static_cast<int>(sharedSecret.size()),
                   sharedSecret.data());
      std::fclose(f);
    }
    static std::string removeAtExit = dir.string();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removeAtExit, ec);
    });
    return dir;
  }();
  return home;
}

}  // namespace corvane::fuzz
