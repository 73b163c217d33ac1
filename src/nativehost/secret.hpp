#pragma once
// The shared secret between the core and the extension: CORVANE_SHARED_SECRET, else the file
// ~/.corvane/corvane.shared.json that the product's setup writes. The core only reads it.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvane::nativehost {

inline constexpr std::string_view kSharedSecretEnv = "CORVANE_SHARED_SECRET";
inline constexpr std::string_view kSharedSecretFileName = "corvane.shared.json";
inline constexpr std::string_view kCorvaneDirName = ".corvane";

struct sharedSecretConfig {
  std::string sharedSecret;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("sharedSecret", &sharedSecretConfig::sharedSecret)};
  }
};

struct LoadedSecret {
  std::string secret;                // trimmed; never empty when there is no error
  std::string path;                  // the file that was or would be read, also on failure
  std::optional<base::Error> error;  // "Missing Corvane shared secret. Run corvane setup first: <path>"
  bool ok() const { return !error.has_value(); }
};

// Read anew on every call: the environment variable first, then the file.
LoadedSecret LoadSharedSecret();

// The home directory joined with ".corvane"; fails only when the home directory is unknown.
base::Result<std::string> corvaneHomeDir();
// The secret file's path, relative (".corvane/corvane.shared.json") without a home directory.
std::string defaultSharedSecretPath();

}  // namespace corvane::nativehost
