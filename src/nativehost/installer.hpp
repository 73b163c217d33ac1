#pragma once
// "install-native-host": registers this program as the extension's Chrome native-messaging host for
// the current user (a manifest file plus the browser's registration), or removes that registration.
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/platform.hpp"

namespace corvane::nativehost {

inline constexpr std::string_view kNativeHostName = "com.corvane.bridge";
inline constexpr std::string_view kNativeHostDescription = "Corvane - Bridge between AI agents and Chrome";
inline constexpr std::string_view kNativeHostRegistryKey =
    "HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\com.corvane.bridge";

struct installedManifest {
  std::string Name;
  std::string Description;
  std::string Path;
  std::string Type;
  std::vector<std::string> AllowedOrigins;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("name", &installedManifest::Name),
                      base::Field("description", &installedManifest::Description),
                      base::Field("path", &installedManifest::Path),
                      base::Field("type", &installedManifest::Type),
                      base::Field("allowed_origins", &installedManifest::AllowedOrigins)};
  }
};

base::Status InstallNativeHost(std::ostream& out, std::ostream& err, const std::vector<std::string>& args);

// LOCALAPPDATA (trimmed) or home/AppData/Local, then Corvane/NativeMessagingHosts/com.corvane.bridge.json.
base::Result<std::filesystem::path> resolveInstalledManifestPath();
std::string resolveInstallExtensionID(std::string_view optionValue, bool optionGiven);
bool hasExplicitExtensionIDArg(const std::vector<std::string>& args);
base::Status uninstallNativeHost(const std::filesystem::path& manifestPath);
// The manifest file's bytes: two-space indentation and a closing line feed.
base::Result<std::string> encodeInstalledManifest(const installedManifest& manifest);

// The browser's registration of the manifest: the registry key on Windows, copies of the manifest in
// Chrome's and Chromium's per-user host directories elsewhere.
base::Status addWindowsRegistryKey(const std::filesystem::path& manifestPath);
base::Status deleteWindowsRegistryKey();

// The reg command lines and their outcomes, the same on every platform.
using RegRunner = std::function<base::Result<platform::ProcessResult>(const std::vector<std::string>& args)>;
std::vector<std::string> regAddArgs(std::string_view manifestPath);
std::vector<std::string> regDeleteArgs();
// Whether the native host's key exists, as the registry answers.
using RegKeyProbe = std::function<base::Result<bool>()>;
base::Status addRegistryKeyWith(const RegRunner& run, std::string_view manifestPath);
// Runs reg's delete unless the key is already gone; a key that is gone is success.
base::Status deleteRegistryKeyWith(const RegRunner& run, const RegKeyProbe& keyExists);

// The installer's replaceable operations; it calls them only through these values.
extern std::function<base::Result<std::filesystem::path>()> resolveManifestPathHook;
extern std::function<base::Result<std::filesystem::path>()> executablePathHook;
extern std::function<base::Status(const std::filesystem::path&)> registerManifestHook;

}  // namespace corvane::nativehost
