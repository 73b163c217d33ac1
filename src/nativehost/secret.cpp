#include "nativehost/secret.hpp"

#include <filesystem>

#include "base/path_text.hpp"
#include "base/text.hpp"
#include "platform/platform.hpp"

namespace corvane::nativehost {

base::Result<std::string> corvaneHomeDir() {
  auto home = platform::HomeDir();
  if (!home) return std::unexpected(base::Error::Wrap("resolve Corvane home: ", home.error()));
  return base::PathText(*home / kCorvaneDirName);
}

std::string defaultSharedSecretPath() {
  auto dir = corvaneHomeDir();
  std::filesystem::path base = dir ? base::PathFromUTF8(*dir) : std::filesystem::path(kCorvaneDirName);
  return base::PathText(base / kSharedSecretFileName);
}

LoadedSecret LoadSharedSecret() {
  LoadedSecret out;
  out.path = defaultSharedSecretPath();
  out.secret = base::Trim(platform::Getenv(kSharedSecretEnv));
  if (!out.secret.empty()) return out;

  // Every failure reads the same, and its cause is not kept: the fix is always to run the setup.
  auto content = platform::ReadFile(base::PathFromUTF8(out.path));
  // The whole file must be one JSON value: trailing bytes mean a damaged file.
  if (content && base::IsValidJSON(*content)) {
    if (auto cfg = base::Decode<sharedSecretConfig>(*content)) out.secret = base::Trim(cfg->sharedSecret);
  }
  if (out.secret.empty())
    out.error = base::Error("Missing Corvane shared secret. Run corvane setup first: " + out.path);
  return out;
}

}  // namespace corvane::nativehost
