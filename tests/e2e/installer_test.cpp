// "install-native-host" on the real binary with a temporary home and local application-data folder.
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/path_text.hpp"
#include "e2e/support/process.hpp"
#include "nativehost/installer.hpp"
#include "support/portable.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::e2e::TempDir;

// The manifest keeps this file name at every place the installer writes it.
constexpr std::string_view kFile = "com.corvane.bridge.json";

// The whole file, read as bytes. A missing file reads as an empty string, so a comparison fails
// instead of throwing.
std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

#ifndef _WIN32
// Only the permission bits are kept, with the file type masked off; the answer is 0 when stat
// fails, for instance on a missing path.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 0777) : 0u;
}

// The umask can only be read by setting it, so the old value is put straight back. This leaves the
// mask for the rest of the process unchanged.
unsigned currentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return static_cast<unsigned>(m);
}
#endif

// The canonical form of the binary's path, which is the form the manifest and the output are
// expected to name.
std::string coreText() { return corvane::base::PathText(fs::canonical(corvane::e2e::CoreBinary())); }

// This is only called in the Windows branches.
[[maybe_unused]] std::optional<std::string> registryValue() {
  return corvane::test::RegistryDefaultValue(corvane::nativehost::kNativeHostRegistryKey);
}

std::string expectedManifest(std::string_view extensionID) {
  std::string path;
  // The binary's path goes in already quoted, so the literal below puts no quotes of its own
  // around it.
  corvane::base::AppendQuoted(path, coreText(), true);
  return "{\n"
         "  \"name\": \"com.corvane.bridge\",\n"
         "  \"description\": \"Corvane - Bridge between AI agents and Chrome\",\n"
         "  \"path\": " +
         path +
         ",\n"
         "  \"type\": \"stdio\",\n"
         "  \"allowed_origins\": [\n"
         "    \"chrome-extension://" +
         std::string(extensionID) +
         "/\"\n"
         "  ]\n"
         "}\n";
}

// A temporary home and LOCALAPPDATA, and the places the installer writes to.
class InstallerE2E : public ::testing::Test {
 protected:
  // exitCode is empty when the process could not be started, and err then holds the reason.
  struct Finished {
    std::optional<int> exitCode;
    std::string out, err;
  };
  // emplace never replaces a key the caller already passed, so a test's own LOCALAPPDATA or
  // CORVANE_EXTENSION_ID wins over these defaults. Otherwise the extension-id variable and
  // XDG_CONFIG_HOME are given no value, so the runner's own environment cannot choose the id or
  // the config folder.
  Finished run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    args.insert(args.begin(), "install-native-host");
    env.emplace(corvane::test::kHomeVar, home_.str());
    env.emplace("LOCALAPPDATA", local_.str());
    env.emplace("CORVANE_EXTENSION_ID", std::nullopt);
    env.emplace("XDG_CONFIG_HOME", std::nullopt);
    auto p = corvane::e2e::Process::Start(corvane::e2e::CoreBinary(), {.args = args, .env = std::move(env)});
    if (!p) return {std::nullopt, "", p.error().message()};
    (*p)->CloseStdin();
    // Waits at most thirty seconds for the installer to exit.
    auto code = (*p)->Wait(std::chrono::seconds(30));
    return {code, (*p)->Stdout(), (*p)->Stderr()};
  }
  // The main manifest place in these tests, under the temporary LOCALAPPDATA.
  fs::path manifest() const { return local_.path() / "Corvane" / "NativeMessagingHosts" / kFile; }
  // Chrome on Windows finds the manifest through the registry key instead.
  std::vector<fs::path> browserCopies() const {
#ifdef _WIN32
    return {};
#else
    // With XDG_CONFIG_HOME given no value by run, the copies for both browsers are expected under
    // the home's ".config".
    return {home_.path() / ".config" / "google-chrome" / "NativeMessagingHosts" / kFile,
            home_.path() / ".config" / "chromium" / "NativeMessagingHosts" / kFile};
#endif
  }

  // Two separate folders, so a test can tell what was written under home from what was written
  // under LOCALAPPDATA.
  TempDir home_{"installer-home"};
  TempDir local_{"installer-local"};
};

// With no option and no variable, the id written is the one hard-coded below, as the precedence
// test also shows.
TEST_F(InstallerE2E, InstallWritesManifestAndBrowserCopies) {
  auto r = run({});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto want = expectedManifest("hbfmlaeockgjpnidcfhbeoamlgkjpcne");
  EXPECT_EQ(readAll(manifest()), want);
  EXPECT_EQ(r.out, "Registered Corvane native host manifest: " + corvane::test::Text(manifest()) +
                       "\nRegistered Corvane native host binary: " + coreText() + "\n");
#ifdef _WIN32
  EXPECT_EQ(registryValue(), corvane::test::Text(manifest()));
#else
  const unsigned mask = currentUmask();
  // The expected modes are the requested ones less the umask; for example, a umask of 022 gives
  // 0644 for the files and 0755 for both folder levels.
  EXPECT_EQ(modeOf(manifest()), 0644u & ~mask);
  EXPECT_EQ(modeOf(manifest().parent_path()), 0755u & ~mask);
  EXPECT_EQ(modeOf(manifest().parent_path().parent_path()), 0755u & ~mask);
  for (const auto& copy : browserCopies()) {
    SCOPED_TRACE(copy.string());
    EXPECT_EQ(readAll(copy), want);
    EXPECT_EQ(modeOf(copy), 0644u & ~mask);
    EXPECT_EQ(modeOf(copy.parent_path()), 0755u & ~mask);
  }
#endif

  // Again, over what is there: the files are overwritten.
  r = run({"-extension-id=abcdefghijklmnopabcdefghijklmnop"});
  // The second run, with an id given, must overwrite the manifest and every browser copy with
  // identical bytes.
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readAll(manifest()), expectedManifest("abcdefghijklmnopabcdefghijklmnop"));
  for (const auto& copy : browserCopies()) EXPECT_EQ(readAll(copy), readAll(manifest()));
}

// A link planted at a manifest path is replaced by the manifest; what it names is never written. Nothing but
// the manifest is left in its folder.
TEST_F(InstallerE2E, ALinkAtAManifestPathIsReplacedNeverFollowed) {
  struct Case {
    std::string_view name;
    bool hard;         // a hard link, else a symbolic one
    bool targetThere;  // the link names an existing file (else nothing)
  };
  const Case cases[] = {
      {"symbolic link to a file", false, true},
      {"symbolic link to nothing", false, false},
      {"hard link", true, true},
  };
  // The manifest comes first, then the browser copies; on Windows the manifest is the only place.
  std::vector<fs::path> places = browserCopies();
  places.insert(places.begin(), manifest());
  std::vector<std::string_view> notPlanted;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each folder is emptied so that nothing left by the previous case counts in the listing check
    // below.
    for (const auto& place : places) fs::remove_all(place.parent_path());
    std::vector<fs::path> targets;
    bool planted = true;
    // Planting stops at the first link that cannot be made, and that case is then skipped as a
    // whole.
    for (std::size_t i = 0; i < places.size() && planted; ++i) {
      // Each place gets its own target under home, so the checks can tell which target a write
      // went through.
      const fs::path target = home_.path() / ("victim-" + std::to_string(i) + ".txt");
      fs::remove(target);
      targets.push_back(target);
      fs::create_directories(places[i].parent_path());
      // A hard link needs an existing file, so only the symbolic case leaves the target missing.
      if (c.targetThere) std::ofstream(target, std::ios::binary) << "victim\n";
      std::error_code ec;
      if (c.hard) fs::create_hard_link(target, places[i], ec);
      else
        ec = corvane::test::MakeSymlink(target, places[i]) ? std::error_code()
                                                           : std::make_error_code(std::errc::not_supported);
      planted = !ec;
    }
    if (!planted) {
      notPlanted.push_back(c.name);
      continue;
    }
    auto r = run({});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto want = expectedManifest("hbfmlaeockgjpnidcfhbeoamlgkjpcne");
    for (std::size_t i = 0; i < places.size(); ++i) {
      SCOPED_TRACE(places[i].string());
      // symlink_status does not follow the link, so this sees what now sits at the place itself.
      EXPECT_FALSE(fs::is_symlink(fs::symlink_status(places[i])));
      EXPECT_EQ(readAll(places[i]), want);
      if (c.targetThere) {
        // An unchanged target shows the link was replaced and not written through. For a hard
        // link, both names share one file, so this also shows the file was not opened and
        // truncated in place.
        EXPECT_EQ(readAll(targets[i]), "victim\n");
      } else {
        // No file may appear at a dangling link's target.
        EXPECT_FALSE(fs::exists(fs::symlink_status(targets[i])));
      }
      // Only the manifest's own name may be left in the folder, so no file from the write is left
      // beside it.
      std::vector<fs::path> left;
      for (const auto& e : fs::directory_iterator(places[i].parent_path()))
        left.push_back(e.path().filename());
      EXPECT_EQ(left, std::vector<fs::path>{fs::path(kFile)});
    }
  }
  // The skip is reported only after the cases that could be planted have run.
  if (!notPlanted.empty())
    GTEST_SKIP() << "no symbolic links can be made here: " << notPlanted.size() << " cases not run";
}

TEST_F(InstallerE2E, ExtensionIDPrecedence) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::optional<std::string> env;
    std::string_view want;
  };
  // Precedence: an option's trimmed value wins over the variable; a blank option falls back to the
  // trimmed variable; a blank option and a blank or missing variable give the default id.
  const Case cases[] = {
      {"option, next argument",
       {"--extension-id", " aaaabbbbccccddddaaaabbbbccccdddd "},
       "pppppppppppppppppppppppppppppppp",
       "aaaabbbbccccddddaaaabbbbccccdddd"},
      {"option after =",
       {"--extension-id=aaaabbbbccccddddaaaabbbbccccdddd"},
       std::nullopt,
       "aaaabbbbccccddddaaaabbbbccccdddd"},
      {"blank option falls back to the variable",
       {"--extension-id", "  "},
       " pppppppppppppppppppppppppppppppp ",
       "pppppppppppppppppppppppppppppppp"},
      {"blank option and no variable",
       {"--extension-id=   "},
       std::nullopt,
       "hbfmlaeockgjpnidcfhbeoamlgkjpcne"},
      {"variable", {}, "pppppppppppppppppppppppppppppppp", "pppppppppppppppppppppppppppppppp"},
      {"blank variable", {}, "   ", "hbfmlaeockgjpnidcfhbeoamlgkjpcne"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's value for the variable is passed in here and wins over the empty default that run
    // adds.
    auto r = run(c.args, {{"CORVANE_EXTENSION_ID", c.env}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readAll(manifest()), expectedManifest(c.want));
  }
}

TEST_F(InstallerE2E, BlankLocalAppDataMeansHomeAppDataLocal) {
  // A LOCALAPPDATA of spaces is treated as unset.
  auto r = run({}, {{"LOCALAPPDATA", "  "}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto file = home_.path() / "AppData" / "Local" / "Corvane" / "NativeMessagingHosts" / kFile;
  EXPECT_EQ(readAll(file), expectedManifest("hbfmlaeockgjpnidcfhbeoamlgkjpcne"));
  // Nothing is written under the temporary LOCALAPPDATA folder in this case.
  EXPECT_FALSE(fs::exists(manifest()));
}

TEST_F(InstallerE2E, UninstallRemovesEverythingAndSucceedsWhenNothingIsThere) {
  // The uninstall runs first on an empty home and must still succeed, with the same message it
  // gives after an install.
  for (bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "after an install" : "nothing installed");
    if (installed) {
      auto install = run({});
      ASSERT_EQ(install.exitCode, 0) << install.err;
    }
    auto r = run({"--uninstall"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The message is the same whether or not anything was there to remove.
    EXPECT_EQ(r.out, "Removed Corvane native host registration: " + corvane::test::Text(manifest()) + "\n");
    EXPECT_FALSE(fs::exists(manifest()));
#ifdef _WIN32
    EXPECT_EQ(registryValue(), std::nullopt);
#endif
    for (const auto& copy : browserCopies()) EXPECT_FALSE(fs::exists(copy));
  }
}

TEST_F(InstallerE2E, BadOptionsFailBeforeAnythingIsWritten) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string fatal;
  };
  // A bad option fails even when it follows "--uninstall", and "--help" also counts as a failure
  // with exit code 1.
  const Case cases[] = {
      {"unknown option", {"--force"}, "fatal: flag provided but not defined: -force"},
      {"unknown option with uninstall",
       {"--uninstall", "--force"},
       "fatal: flag provided but not defined: -force"},
      {"missing value", {"--extension-id"}, "fatal: flag needs an argument: -extension-id"},
      {"help", {"--help"}, "fatal: flag: help requested"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    // The usage text on stderr describes both options, and the fatal line carries the
    // "corvane-core " prefix.
    EXPECT_NE(r.err.find("Chrome extension ID to authorize"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("remove the native-host registration"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("corvane-core " + c.fatal + "\n"), std::string::npos) << r.err;
    // Options are parsed before any folder is made, so both temporary places stay untouched.
    EXPECT_TRUE(fs::is_empty(local_.path()));
    EXPECT_FALSE(fs::exists(home_.path() / ".config"));
  }
}

}  // namespace
