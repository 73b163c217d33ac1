#include "nativehost/secret.hpp"

#include <filesystem>

#include "base/path_text.hpp"
#include "base/text.hpp"
#include "platform/platform.hpp"

namespace corvane::nativehost {
namespace {

constexpr std::string_view kUTF8ByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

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
  out.secret = base::Trim(platform::GetEnv(kSharedSecretEnv).value_or(""));
  if (!out.secret.empty()) return out;

  // Every failure reads the same, and its cause is not kept: the fix is always to run the setup.
  auto content = platform::ReadFile(base::PathFromUTF8(out.path));
  if (content) {
    // Notepad and Windows PowerShell 5 start a UTF-8 file with a byte order mark.
    std::string_view json = *content;
    if (base::HasPrefix(json, kUTF8ByteOrderMark)) json.remove_prefix(kUTF8ByteOrderMark.size());
    // The whole file must be one JSON value: trailing bytes mean a damaged file.
    if (base::IsValidJSON(json)) {
      if (auto cfg = base::Decode<sharedSecretConfig>(json)) out.secret = base::Trim(cfg->sharedSecret);
    }
  }
  if (out.secret.empty())
    out.error = base::Error("Missing Corvane shared secret. Run corvane setup first: " + out.path);
  return out;
}

}  // namespace corvane::nativehost
