/*
 * Installs or removes this program's registration as the extension's native-messaging host.
 * InstallNativeHost reads the arguments, resolves the manifest path through a hook and, for
 * uninstall, removes the manifest file and then the registration. Otherwise it resolves the
 * absolute executable path and picks the extension ID. It then writes the JSON manifest, with one
 * allowed origin, by replacement and registers it through a second hook. Registration either runs
 * reg add and delete commands or copies the manifest into each per-user host directory, depending
 * on the platform. The three hooks are globals, so they can be replaced before InstallNativeHost
 * is called.
 */
#include "nativehost/installer.hpp"

#include <optional>
#include <ostream>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"
#include "bridge/auth.hpp"
#include "nativehost/native_messaging.hpp"
#include "platform/registry.hpp"

namespace corvane::nativehost {

// The real operations by default; assigning another function changes what the next install or
// uninstall does.
std::function<base::Result<std::filesystem::path>()> resolveManifestPathHook = resolveInstalledManifestPath;
std::function<base::Result<std::filesystem::path>()> executablePathHook = platform::ExecutablePath;
std::function<base::Status(const std::filesystem::path&)> registerManifestHook = addWindowsRegistryKey;

namespace {

// The same name is used for the user-level manifest and for every copy placed in host directories.
std::string manifestFileName() { return std::string(kNativeHostName) + ".json"; }

// extensionID stays empty unless the option is given; uninstall defaults to installing.
struct installOptions {
  std::string extensionID;
  bool uninstall = false;
};

constexpr std::string_view kUsage =
    "Usage: corvane-core install-native-host [--extension-id <id>] [--uninstall]\n"
    "  --extension-id <id>  Chrome extension ID to authorize\n"
    "  --uninstall          remove the native-host registration\n";

// Exactly these twelve spellings are accepted. "yes" yields none, which the caller reports as an
// invalid boolean.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

// Flags with one or two dashes, values after "=" or (for the text option) as the next argument;
// parsing stops at "--" or at the first argument that is not a flag. Complaints go to err.
base::Result<installOptions> parseInstallOptions(const std::vector<std::string>& args, std::ostream& err) {
  installOptions opts;
  auto fail = [&](std::string message) -> base::Result<installOptions> {
    err << message << "\n" << kUsage;
    return base::Fail(std::move(message));
  };
  // i moves inside the body, because --extension-id may consume the following argument as its
  // value.
  for (std::size_t i = 0; i < args.size();) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail(fmt::format("bad flag syntax: {}", arg));
    ++i;
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "extension-id") {
      if (!value) {
        if (i >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
        value = args[i++];
      }
      opts.extensionID = std::string(*value);
    } else if (name == "uninstall") {
      // A bare flag means true and "--uninstall=false" means false. "--uninstall false" still
      // means true: "false" is not a flag, so the next pass stops there.
      auto b = value ? parseBool(*value) : std::optional<bool>(true);
      if (!b)
        return fail(fmt::format("invalid boolean value {} for -{}: parse error", base::Quote(*value), name));
      opts.uninstall = *b;
    } else if (name == "h" || name == "help") {
      err << kUsage;
      return base::Fail("flag: help requested");
    } else {
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
  }
  return opts;
}

// The written manifest is read once and copied into each directory; the first failure stops the
// loop and leaves earlier copies in place.
base::Status placeManifestCopies(const std::filesystem::path& manifestPath) {
  auto content = platform::ReadFile(manifestPath);
  if (!content) return base::Fail(base::Error::Wrap("register native-host manifest: ", content.error()));
  auto dirs = platform::NativeHostManifestDirs();
  if (!dirs) return base::Fail(base::Error::Wrap("register native-host manifest: ", dirs.error()));
  for (const auto& dir : *dirs) {
    if (auto st = platform::MakeDirs(dir, 0755); !st) {
      return base::Fail(base::Error::Wrap("register native-host manifest: ", st.error()));
    }
    if (auto st = platform::WriteFileReplacing(dir / manifestFileName(), *content, 0644); !st) {
      return base::Fail(base::Error::Wrap("register native-host manifest: ", st.error()));
    }
  }
  return {};
}

// A copy that is already absent is not an error; the first real failure ends the loop.
base::Status removeManifestCopies() {
  auto dirs = platform::NativeHostManifestDirs();
  if (!dirs) return base::Fail(base::Error::Wrap("remove native-host registration: ", dirs.error()));
  for (const auto& dir : *dirs) {
    if (auto removed = platform::RemoveIfExists(dir / manifestFileName()); !removed)
      return base::Fail(base::Error::Wrap("remove native-host registration: ", removed.error()));
  }
  return {};
}

}  // namespace

base::Result<std::filesystem::path> resolveInstalledManifestPath() {
  // The home directory is needed even when LOCALAPPDATA is set.
  auto home = platform::HomeDir();
  if (!home) return base::Fail(base::Error::Wrap("resolve user home: ", home.error()));
  std::filesystem::path root = base::PathFromUTF8(base::Trim(platform::GetEnv("LOCALAPPDATA").value_or("")));
  // An unset or blank LOCALAPPDATA falls back to the home directory's AppData/Local.
  if (root.empty()) root = *home / "AppData" / "Local";
  return root / "Corvane" / "NativeMessagingHosts" / manifestFileName();
}

// Order of choice: a non-blank option value, then the explicit override, then the built-in
// default. "--extension-id=" is given but blank, so it falls through.
std::string resolveInstallExtensionID(std::string_view optionValue, bool optionGiven) {
  if (optionGiven) {
    if (auto id = base::Trim(optionValue); !id.empty()) return id;
  }
  if (auto id = explicitExtensionIDOverride(); !id.empty()) return id;
  return std::string(bridge::defaultExtensionID);
}

// Scans the raw arguments, trimmed, for the four spellings of the option; parsing itself does not
// record whether it appeared.
bool hasExplicitExtensionIDArg(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    auto a = base::TrimSpace(arg);
    if (a == "--extension-id" || a == "-extension-id" || base::HasPrefix(a, "--extension-id=") ||
        base::HasPrefix(a, "-extension-id=")) {
      return true;
    }
  }
  return false;
}

base::Result<std::string> encodeInstalledManifest(const installedManifest& manifest) {
  // HTML escaping and indentation both on; the line feed is appended after encoding.
  auto text = base::Encode(manifest, {.escapeHTML = true, .indent = true});
  if (!text) return std::unexpected(text.error());
  text->push_back('\n');
  return text;
}

// An already-missing manifest counts as removed.
base::Status uninstallNativeHost(const std::filesystem::path& manifestPath) {
  if (auto removed = platform::RemoveIfExists(manifestPath); !removed)
    return base::Fail(base::Error::Wrap("remove native-host manifest: ", removed.error()));
  return {};
}

std::vector<std::string> regAddArgs(std::string_view manifestPath) {
  // /ve sets the key's default value to the manifest path, and /f overwrites without asking.
  return {"add", std::string(kNativeHostRegistryKey), "/f", "/ve", "/d", std::string(manifestPath)};
}

std::vector<std::string> regDeleteArgs() { return {"delete", std::string(kNativeHostRegistryKey), "/f"}; }

namespace {

// The command's own error: a failure to start, or its non-zero exit status.
std::optional<base::Error> regFailure(const base::Result<platform::ProcessResult>& result) {
  // A start failure keeps its own error; a completed run counts as failed only with a non-zero
  // exit code.
  if (!result) return result.error();
  if (result->exitCode != 0) return base::Error(fmt::format("exit status {}", result->exitCode));
  return std::nullopt;
}

}  // namespace

base::Status addRegistryKeyWith(const RegRunner& run, std::string_view manifestPath) {
  auto result = run(regAddArgs(manifestPath));
  auto failure = regFailure(result);
  if (!failure) return {};
  // Output exists only if the command ran; the error reads like "exit status 1: <trimmed output>".
  auto output = result ? base::Trim(result->output) : std::string();
  return base::Fail(base::Error::Wrap("register native-host registry key: ",
                                      base::Error(fmt::format("{}: {}", failure->message(), output))));
}

base::Status deleteRegistryKeyWith(const RegRunner& run, const RegKeyProbe& keyExists) {
  // Whether the key is gone is the registry's own answer: reg's messages are in the system's
  // language. A probe that fails leaves the decision to reg.
  auto gone = [&] {
    auto exists = keyExists();
    return exists && !*exists;
  };
  // Checked first so that an absent key never runs reg, and checked again after a failure.
  if (gone()) return {};
  auto result = run(regDeleteArgs());
  auto failure = regFailure(result);
  if (!failure) return {};
  if (gone()) return {};  // removed by someone else meanwhile
  auto output = result ? base::Trim(result->output) : std::string();
  return base::Fail(base::Error::Wrap("remove native-host registry key: ",
                                      base::Error(fmt::format("{}: {}", failure->message(), output))));
}

// Registry platforms run reg; elsewhere the manifest is copied into host directories, despite the
// name.
base::Status addWindowsRegistryKey(const std::filesystem::path& manifestPath) {
  if (platform::NativeHostsUseRegistry())
    return addRegistryKeyWith(platform::RunSystemReg, base::PathText(manifestPath));
  return placeManifestCopies(manifestPath);
}

base::Status deleteWindowsRegistryKey() {
  if (platform::NativeHostsUseRegistry()) {
    return deleteRegistryKeyWith(platform::RunSystemReg,
                                 [] { return platform::RegistryKeyExists(kNativeHostRegistryKey); });
  }
  return removeManifestCopies();
}

base::Status InstallNativeHost(std::ostream& out, std::ostream& err, const std::vector<std::string>& args) {
  // Computed from the raw arguments before parsing; parseInstallOptions keeps only the value.
  const bool explicitID = hasExplicitExtensionIDArg(args);
  auto opts = parseInstallOptions(args, err);
  if (!opts) return std::unexpected(opts.error());
  auto manifestPath = resolveManifestPathHook();
  if (!manifestPath) return std::unexpected(manifestPath.error());

  if (opts->uninstall) {
    // The file goes first; if removing it fails, the registration is left untouched.
    if (auto st = uninstallNativeHost(*manifestPath); !st) return st;
    if (auto st = deleteWindowsRegistryKey(); !st) return st;
    out << "Removed Corvane native host registration: " << base::PathText(*manifestPath) << "\n";
    return {};
  }

  auto exe = executablePathHook();
  if (!exe) return base::Fail(base::Error::Wrap("resolve executable path: ", exe.error()));
  auto absolute = platform::AbsolutePath(*exe);
  if (!absolute) return base::Fail(base::Error::Wrap("resolve absolute executable path: ", absolute.error()));
  const auto extensionID = resolveInstallExtensionID(opts->extensionID, explicitID);

  if (auto st = platform::MakeDirs(manifestPath->parent_path(), 0755); !st) {
    return base::Fail(base::Error::Wrap("create manifest directory: ", st.error()));
  }
  auto content = encodeInstalledManifest({.Name = std::string(kNativeHostName),
                                          .Description = std::string(kNativeHostDescription),
                                          .Path = base::PathText(*absolute),
                                          .Type = "stdio",
                                          .AllowedOrigins = {"chrome-extension://" + extensionID + "/"}});
  if (!content) return base::Fail(base::Error::Wrap("marshal native-host manifest: ", content.error()));
  // Written beside and renamed over the path, so that a link planted there is replaced, never followed.
  if (auto st = platform::WriteFileReplacing(*manifestPath, *content, 0644); !st) {
    return base::Fail(base::Error::Wrap("write native-host manifest: ", st.error()));
  }
  // Runs only after the manifest exists, because the copies read it back from this path. If
  // registration fails, the written manifest stays.
  if (auto st = registerManifestHook(*manifestPath); !st) return st;
  out << "Registered Corvane native host manifest: " << base::PathText(*manifestPath) << "\n";
  out << "Registered Corvane native host binary: " << base::PathText(*absolute) << "\n";
  return {};
}

}  // namespace corvane::nativehost
