/*
 * Tests the native-host installer: parsing its options, choosing the extension ID, locating the
 * manifest, building `reg` commands and installing or uninstalling. `InstallerTest` swaps the
 * installer's three hooks, for manifest path, executable path and registration, for test versions.
 * These write under a temporary root and record each registration instead of touching the system.
 * The fixture also saves and restores HOME, LOCALAPPDATA and CORVANE_EXTENSION_ID, which the code
 * under test reads. Registry deletion is tested with injected `RegRunner` and `RegKeyProbe`
 * functions, so whether the key is gone is decided by the probe and never by reg's text; on
 * Windows one test also uses the real registry.
 */
#include "nativehost/installer.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "platform/registry.hpp"
#include "support/portable.hpp"

namespace corvane::nativehost {
namespace {

namespace fs = std::filesystem;

// An installed binary's path, and one with characters that need escaping, with their JSON strings.
#ifdef _WIN32
constexpr std::string_view kExe = "C:\\Corvane\\corvane-core.exe";
constexpr std::string_view kExeJSON = R"("C:\\Corvane\\corvane-core.exe")";
constexpr std::string_view kOddExe = "C:\\a b\\<x&y>\\core.exe";
constexpr std::string_view kOddExeJSON = R"("C:\\a b\\\u003cx\u0026y\u003e\\core.exe")";
#else
constexpr std::string_view kExe = "/opt/corvane/corvane-core";
constexpr std::string_view kExeJSON = R"("/opt/corvane/corvane-core")";
constexpr std::string_view kOddExe = "/opt/a\\b/<x&y>/core";
constexpr std::string_view kOddExeJSON = R"("/opt/a\\b/\u003cx\u0026y\u003e/core")";
#endif

// Reads in binary mode so line endings are compared exactly; a missing file yields an empty
// string.
std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A temporary HOME, controlled variables, and the installer's hooks restored after each test.
class InstallerTest : public ::testing::Test {
 public:
  // The directory name includes the test's name, so concurrent runs of different tests do not
  // share files.
  void SetUp() override {
    // A directory of its own: the same test of another suite run at the same time gets another.
    root_ = corvane::test::MakeTempDir(std::string("installer-test-") +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "home");
    // Each variable's value, or its absence, is kept so TearDown can restore it exactly, unsetting
    // the ones that were unset.
    for (const char* name : {corvane::test::kHomeVar, "LOCALAPPDATA", "CORVANE_EXTENSION_ID"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    corvane::test::SetEnv(corvane::test::kHomeVar, corvane::test::Text(root_ / "home"));
    corvane::test::UnsetEnv("LOCALAPPDATA");
    corvane::test::UnsetEnv("CORVANE_EXTENSION_ID");
    // The real hooks are saved before being replaced and put back in TearDown, so no fake outlives
    // its test.
    savedHooks_ = {resolveManifestPathHook, executablePathHook, registerManifestHook};
    manifest_ = root_ / "local" / "Corvane" / "NativeMessagingHosts" / "com.corvane.bridge.json";
    // Captures `this` and reads `manifest_` at call time, so a case that changes `manifest_` after
    // SetUp moves the install target too.
    resolveManifestPathHook = [this]() -> base::Result<fs::path> { return manifest_; };
    executablePathHook = []() -> base::Result<fs::path> { return fs::path(kExe); };
    // Records each path instead of registering, so tests can check that registration happened
    // once, with the right file, or not at all.
    registerManifestHook = [this](const fs::path& p) -> base::Status {
      registered_.push_back(p);
      return {};
    };
  }
  // Runs in reverse order to SetUp: hooks and variables are restored before the temporary tree is
  // removed.
  void TearDown() override {
    std::tie(resolveManifestPathHook, executablePathHook, registerManifestHook) = savedHooks_;
    for (const auto& [name, value] : saved_) {
      if (value) corvane::test::SetEnv(name.c_str(), value->c_str());
      else corvane::test::UnsetEnv(name.c_str());
    }
    fs::remove_all(root_);
  }
  void setEnv(const char* name, const char* value) {
    if (value) corvane::test::SetEnv(name, value);
    else corvane::test::UnsetEnv(name);
  }

  struct Run {
    base::Status status;
    std::string out, err;
  };
  // Captures both streams so each test can check exactly what the installer printed and where.
  Run install(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    auto st = InstallNativeHost(out, err, args);
    return {st, out.str(), err.str()};
  }

  fs::path root_, manifest_;
  std::vector<fs::path> registered_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::tuple<decltype(resolveManifestPathHook), decltype(executablePathHook), decltype(registerManifestHook)>
      savedHooks_;
};

// Only the option's name counts, with one or two dashes, with or without `=`, and ignoring
// surrounding blanks. A longer name or the bare word without a dash does not match.
TEST(ExtensionIDArg, RecognisesTheOptionInEveryForm) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    bool want;
  };
  const Case cases[] = {
      {"none", {}, false},
      {"two dashes", {"--extension-id", "x"}, true},
      {"one dash", {"-extension-id"}, true},
      {"with =", {"--extension-id=x"}, true},
      {"one dash with =", {"-extension-id="}, true},
      {"trimmed", {"  --extension-id  "}, true},
      {"other option", {"--uninstall", "--extension-idx"}, false},
      {"value only", {"extension-id"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hasExplicitExtensionIDArg(c.args), c.want);
  }
}

// The option's value is trimmed and used only when the option was named and is not blank.
// Otherwise the trimmed environment variable is used, and when that is blank or unset the default
// ID is used.
TEST_F(InstallerTest, ExtensionIDPrecedence) {
  struct Case {
    std::string_view name;
    std::string_view value;
    bool given;
    const char* env;
    std::string_view want;
  };
  const Case cases[] = {
      {"option wins", " opt ", true, "env", "opt"},
      {"blank option falls back to env", "   ", true, " env ", "env"},
      {"option not named", "opt", false, "env", "env"},
      {"default", "", false, nullptr, "hbfmlaeockgjpnidcfhbeoamlgkjpcne"},
      {"blank env gives the default", "  ", true, "  ", "hbfmlaeockgjpnidcfhbeoamlgkjpcne"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setEnv("CORVANE_EXTENSION_ID", c.env);
    EXPECT_EQ(resolveInstallExtensionID(c.value, c.given), c.want);
  }
}

// Calls the real resolver rather than the hook. LOCALAPPDATA is trimmed, and when it is unset or
// blank the path falls back to `AppData/Local` under HOME.
TEST_F(InstallerTest, ManifestLocation) {
  const auto home = root_ / "home";
  const fs::path tail = fs::path("Corvane") / "NativeMessagingHosts" / "com.corvane.bridge.json";
  struct Case {
    std::string_view name;
    const char* localAppData;
    fs::path want;
  };
  const Case cases[] = {
      {"unset", nullptr, home / "AppData" / "Local" / tail},
      {"blank", "   ", home / "AppData" / "Local" / tail},
      {"set and trimmed", " /data/local ", fs::path("/data/local") / tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setEnv("LOCALAPPDATA", c.localAppData);
    auto got = resolveInstalledManifestPath();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// The manifest path contains a space but stays a single argument; `/ve /d` sets the key's default
// value and `/f` suppresses prompts.
TEST(RegCommands, ArgumentListsAndAddOutcomes) {
  const std::string key = "HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\com.corvane.bridge";
  const std::string path =
      "C:\\Users\\Ann Lee\\AppData\\Local\\Corvane\\NativeMessagingHosts\\com.corvane.bridge.json";
  EXPECT_EQ(regAddArgs(path), (std::vector<std::string>{"add", key, "/f", "/ve", "/d", path}));
  EXPECT_EQ(regDeleteArgs(), (std::vector<std::string>{"delete", key, "/f"}));

  struct Case {
    std::string_view name;
    base::Result<platform::ProcessResult> ran;
    std::string addError;  // empty: success
  };
  // A non-zero exit is reported with its status and reg's output, trimmed of surrounding blanks
  // and line endings. A runner that cannot start is wrapped with the same prefix.
  const Case cases[] = {
      {"success", platform::ProcessResult{0, "The operation completed successfully.\r\n"}, ""},
      {"cannot find", platform::ProcessResult{1, "  CANNOT FIND key\n"},
       "register native-host registry key: exit status 1: CANNOT FIND key"},
      {"access denied", platform::ProcessResult{1, "ERROR: Access is denied.\r\n"},
       "register native-host registry key: exit status 1: ERROR: Access is denied."},
      {"does not start", base::Fail("start reg.exe: no such file"),
       "register native-host registry key: start reg.exe: no such file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::string>> calls;
    RegRunner run = [&](const std::vector<std::string>& args) {
      calls.push_back(args);
      return c.ran;
    };
    // Each case must run reg exactly once, with exactly the add arguments.
    auto added = addRegistryKeyWith(run, path);
    EXPECT_EQ(added ? std::string() : added.error().message(), c.addError);
    EXPECT_EQ(calls, std::vector<std::vector<std::string>>{regAddArgs(path)});
  }
}

// Whether the key is already gone comes from the registry, never from reg's message, which is in
// the system's language.
TEST(RegCommands, DeleteDecidesByTheRegistryNotByTheMessage) {
  // Helpers building a finished reg run with exit status 0 or 1 and the given output.
  const auto ok = [](std::string output) -> base::Result<platform::ProcessResult> {
    return platform::ProcessResult{0, std::move(output)};
  };
  const auto failed = [](std::string output) -> base::Result<platform::ProcessResult> {
    return platform::ProcessResult{1, std::move(output)};
  };
  const std::string english = "ERROR: The system was unable to find the specified registry key or value.\r\n";
  const std::string german =
      "FEHLER: Der angegebene Registrierungsschl\xc3\xbcssel bzw. Wert wurde nicht gefunden.\r\n";
  const std::string japanese =
      "\xe3\x82\xa8\xe3\x83\xa9\xe3\x83\xbc: "
      "\xe6\x8c\x87\xe5\xae\x9a\xe3\x81\x95\xe3\x82\x8c\xe3\x81\x9f\r\n";
  // The probe's three possible answers: the key exists, it does not, or the registry could not be
  // read.
  const base::Result<bool> present = true, absent = false, unknown = base::Fail("open registry key: denied");
  struct Case {
    std::string_view name;
    std::vector<base::Result<bool>> probes;  // the registry's answers, in turn
    base::Result<platform::ProcessResult> ran;
    bool regRuns;
    std::string error;  // empty: success
  };
  // The cases show the order: probe first, and if the key is absent, succeed without running reg.
  // Otherwise run reg; if it fails, probe again and succeed only if the key is now gone. When a
  // probe fails, reg runs anyway and its exit status decides.
  const Case cases[] = {
      {"already gone: reg does not run", {absent}, failed(german), false, ""},
      {"removed by reg", {present}, ok("The operation completed successfully.\r\n"), true, ""},
      {"German failure, gone meanwhile", {present, absent}, failed(german), true, ""},
      {"Japanese failure, gone meanwhile", {present, absent}, failed(japanese), true, ""},
      {"English 'unable to find' while the key stays",
       {present, present},
       failed(english),
       true,
       "remove native-host registry key: exit status 1: ERROR: The system was unable to find the specified "
       "registry key or value."},
      {"German failure while the key stays",
       {present, present},
       failed(german),
       true,
       "remove native-host registry key: exit status 1: " + german.substr(0, german.size() - 2)},
      {"probe fails: reg decides, success", {unknown}, ok(""), true, ""},
      {"probe fails: reg decides, failure",
       {unknown, unknown},
       failed("ERROR: Access is denied.\r\n"),
       true,
       "remove native-host registry key: exit status 1: ERROR: Access is denied."},
      {"reg does not start",
       {present, present},
       base::Fail("start reg.exe: no such file"),
       true,
       "remove native-host registry key: start reg.exe: no such file: "},
  };
  // Each case counts probe calls so that both too many and too few registry checks are caught.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t probed = 0;
    RegKeyProbe probe = [&]() -> base::Result<bool> {
      EXPECT_LT(probed, c.probes.size()) << "asked the registry too often";
      // Past the listed answers the probe records a failure and claims the key is present, so an
      // extra probe cannot turn a failure into success.
      return probed < c.probes.size() ? c.probes[probed++] : present;
    };
    std::vector<std::vector<std::string>> calls;
    RegRunner run = [&](const std::vector<std::string>& args) {
      calls.push_back(args);
      return c.ran;
    };
    auto deleted = deleteRegistryKeyWith(run, probe);
    EXPECT_EQ(deleted ? std::string() : deleted.error().message(), c.error);
    EXPECT_EQ(calls, c.regRuns ? std::vector<std::vector<std::string>>{regDeleteArgs()}
                               : std::vector<std::vector<std::string>>{});
    // Every listed answer must be used, so a case with two answers requires the second probe after
    // reg fails.
    EXPECT_EQ(probed, c.probes.size());
  }
}

#ifdef _WIN32
// The registry's answer on this system, with a reg that speaks German: its message is never read.
TEST(RegCommands, ForeignLanguageRegOnTheRealRegistry) {
  // Uses the real registry for the probe, while the runner stays fake and never touches it.
  const RegKeyProbe realProbe = [] { return platform::RegistryKeyExists(kNativeHostRegistryKey); };
  int runs = 0;
  const RegRunner german = [&](const std::vector<std::string>&) -> base::Result<platform::ProcessResult> {
    ++runs;
    return platform::ProcessResult{
        1, "FEHLER: Der angegebene Registrierungsschl\xc3\xbcssel bzw. Wert wurde nicht gefunden.\r\n"};
  };
  // Makes sure the key is absent first; the result is ignored because the key may not exist.
  platform::RunSystemReg(regDeleteArgs());
  ASSERT_EQ(corvane::test::RegistryDefaultValue(kNativeHostRegistryKey), std::nullopt);
  // The key is already gone, so deletion succeeds without ever running the fake reg.
  EXPECT_TRUE(deleteRegistryKeyWith(german, realProbe).has_value());
  EXPECT_EQ(runs, 0);

  // The key is there and reg fails: that is a failure, whatever reg says.
  ASSERT_TRUE(addRegistryKeyWith(platform::RunSystemReg, "C:\\x.json").has_value());
  auto st = deleteRegistryKeyWith(german, realProbe);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("remove native-host registry key: exit status 1: FEHLER: ", 0), 0u)
      << st.error().message();
  // The failed deletion must leave the key and its value untouched; the real reg then removes it.
  EXPECT_EQ(corvane::test::RegistryDefaultValue(kNativeHostRegistryKey),
            std::optional<std::string>("C:\\x.json"));
  EXPECT_TRUE(deleteRegistryKeyWith(platform::RunSystemReg, realProbe).has_value());
  EXPECT_EQ(corvane::test::RegistryDefaultValue(kNativeHostRegistryKey), std::nullopt);
}
#endif

// The extension ID is trimmed before it goes into the origin, and the manifest is written with
// fixed key order and two-space indentation.
TEST_F(InstallerTest, InstallWritesTheManifestAndRegistersIt) {
  auto r = install({"--extension-id", " abcdefghijklmnopabcdefghijklmnop "});
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  EXPECT_EQ(readAll(manifest_),
            "{\n"
            "  \"name\": \"com.corvane.bridge\",\n"
            "  \"description\": \"Corvane - Bridge between AI agents and Chrome\",\n"
            "  \"path\": " +
                std::string(kExeJSON) +
                ",\n"
                "  \"type\": \"stdio\",\n"
                "  \"allowed_origins\": [\n"
                "    \"chrome-extension://abcdefghijklmnopabcdefghijklmnop/\"\n"
                "  ]\n"
                "}\n");
  // Registration happens once and is given the manifest's path.
  EXPECT_EQ(registered_, std::vector<fs::path>{manifest_});
  EXPECT_EQ(r.out, "Registered Corvane native host manifest: " + corvane::test::Text(manifest_) +
                       "\nRegistered Corvane native host binary: " + std::string(kExe) + "\n");
  EXPECT_EQ(r.err, "");

  // A second install overwrites the file.
  setEnv("CORVANE_EXTENSION_ID", "ponmlkjihgfedcbaponmlkjihgfedcba");
  // An explicit false for `-uninstall` still installs, taking the ID from the environment since no
  // option names one.
  ASSERT_TRUE(install({"-uninstall=false"}).status.has_value());
  EXPECT_NE(readAll(manifest_).find("chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/"),
            std::string::npos);
}

// The executable path and the extension ID both pass through JSON string escaping, so a quote in
// the ID does not end the origin string.
TEST_F(InstallerTest, ManifestEscapesPathAndOrigin) {
  executablePathHook = []() -> base::Result<fs::path> { return fs::path(kOddExe); };
  ASSERT_TRUE(install({"--extension-id=id\"1"}).status.has_value());
  auto text = readAll(manifest_);
  EXPECT_NE(text.find("\"path\": " + std::string(kOddExeJSON) + ","), std::string::npos) << text;
  EXPECT_NE(text.find(R"("chrome-extension://id\"1/")"), std::string::npos) << text;
}

// Each failure must leave nothing registered and print nothing on standard output. Only flag
// errors print usage on standard error, which contains the descriptions of both options.
TEST_F(InstallerTest, FailuresStopAtTheirStep) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::function<void(InstallerTest&)> arrange;
    std::string error;
    bool manifestWritten;
    bool usageOnStderr;
  };
  const std::vector<Case> cases = {
      {"unknown option", {"--force"}, nullptr, "flag provided but not defined: -force", false, true},
      {"unknown option after a good one",
       {"--extension-id=x", "-force"},
       nullptr,
       "flag provided but not defined: -force",
       false,
       true},
      {"missing value", {"--extension-id"}, nullptr, "flag needs an argument: -extension-id", false, true},
      {"bad boolean",
       {"--uninstall=maybe"},
       nullptr,
       "invalid boolean value \"maybe\" for -uninstall: parse error",
       false,
       true},
      {"help", {"-h"}, nullptr, "flag: help requested", false, true},
      {"manifest path",
       {},
       [](InstallerTest&) {
         resolveManifestPathHook = []() -> base::Result<fs::path> {
           return base::Fail("resolve user home: no home");
         };
       },
       "resolve user home: no home",
       false,
       false},
      {"executable path",
       {},
       [](InstallerTest&) {
         executablePathHook = []() -> base::Result<fs::path> { return base::Fail("readlink failed"); };
       },
       "resolve executable path: readlink failed",
       false,
       false},
      {"manifest directory",
       {},
       [](InstallerTest& t) {
         // A regular file where a directory is needed makes creating the manifest's parent
         // directories fail.
         std::ofstream(t.root_ / "file");
         t.manifest_ = t.root_ / "file" / "sub" / "com.corvane.bridge.json";
       },
       "create manifest directory: ",
       false,
       false},
      {"registration keeps the file",
       {},
       [](InstallerTest&) {
         // Registration comes after the manifest is written, so its failure leaves the file in
         // place.
         registerManifestHook = [](const fs::path&) -> base::Status { return base::Fail("register failed"); };
       },
       "register failed",
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the fixture between cases, undoing any hook or path changed by the previous case's
    // arrange step.
    TearDown();
    SetUp();
    if (c.arrange) c.arrange(*this);
    auto r = install(c.args);
    ASSERT_FALSE(r.status.has_value());
    // Only the prefix is compared, so the operating system's wording after it does not matter.
    EXPECT_EQ(r.status.error().message().substr(0, c.error.size()), c.error);
    EXPECT_EQ(fs::exists(manifest_), c.manifestWritten);
    EXPECT_TRUE(registered_.empty());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("Chrome extension ID to authorize") != std::string::npos, c.usageOnStderr) << r.err;
    EXPECT_EQ(r.err.find("remove the native-host registration") != std::string::npos, c.usageOnStderr);
  }
}

// Uses the platform's real registration, run once with an existing install and once with nothing
// installed. Uninstall must succeed and print the same line both times.
TEST_F(InstallerTest, UninstallRemovesWhatExistsAndToleratesNothing) {
  for (bool present : {true, false}) {
    SCOPED_TRACE(present ? "installed" : "nothing installed");
    registerManifestHook = addWindowsRegistryKey;  // the platform's own registration
    if (present) {
      ASSERT_TRUE(install({}).status.has_value());
    }
    const auto copy =
        root_ / "home" / ".config" / "google-chrome" / "NativeMessagingHosts" / "com.corvane.bridge.json";
    const auto chromium =
        root_ / "home" / ".config" / "chromium" / "NativeMessagingHosts" / "com.corvane.bridge.json";
#ifdef _WIN32
    // The registry key names the manifest; nothing is copied.
    EXPECT_EQ(corvane::test::RegistryDefaultValue(kNativeHostRegistryKey),
              present ? std::optional(corvane::test::Text(manifest_)) : std::nullopt);
    EXPECT_FALSE(fs::exists(copy));
#else
    // Off Windows, install leaves identical copies of the manifest in the Google Chrome and
    // Chromium configuration directories under HOME.
    EXPECT_EQ(fs::exists(copy), present);
    EXPECT_EQ(fs::exists(chromium), present);
    if (present) {
      EXPECT_EQ(readAll(copy), readAll(manifest_));
    }
#endif

    // With `--uninstall` the extension ID is ignored.
    auto r = install({"--uninstall", "--extension-id", "ignored"});
    ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
    EXPECT_EQ(r.out, "Removed Corvane native host registration: " + corvane::test::Text(manifest_) + "\n");
    EXPECT_FALSE(fs::exists(manifest_));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(fs::exists(chromium));
#ifdef _WIN32
    EXPECT_EQ(corvane::test::RegistryDefaultValue(kNativeHostRegistryKey), std::nullopt);
#endif
  }
}

TEST_F(InstallerTest, UninstallReportsARemovalFailure) {
  // A non-empty directory at the manifest's path cannot be removed like a file, so removal fails
  // for a reason other than absence.
  fs::create_directories(manifest_ / "not-empty");  // a directory with content cannot be removed as a file
  auto r = install({"-uninstall"});
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().message().rfind("remove native-host manifest: ", 0), 0u)
      << r.status.error().message();
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace corvane::nativehost
