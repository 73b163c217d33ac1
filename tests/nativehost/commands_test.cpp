/*
 * Tests the command dispatcher `HandleCommand`, which reads the first argument and either handles
 * the command itself (returning true), leaves the arguments alone (returning false) or fails. Each
 * test drives it through the `Commands` fixture. The fixture gives it string streams, an empty
 * temporary HOME and an environment with no shared secret or extension ID. The serve flag parser
 * and the status writer are also called directly, so their edge cases are checked without running
 * a whole command.
 */
#include "nativehost/commands.hpp"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/portable.hpp"

namespace corvane::nativehost {
namespace {

namespace fs = std::filesystem;

// Expected help text; it must match byte for byte on standard output for help words and on
// standard error for unknown words.
constexpr std::string_view kUsage =
    "Corvane core\n"
    "\n"
    "Usage:\n"
    "  corvane-core start\n"
    "  corvane-core serve --transport stdio\n"
    "  corvane-core native-host\n"
    "  corvane-core install-native-host [--extension-id <id>] [--uninstall]\n"
    "  corvane-core version\n"
    "  corvane-core status\n"
    "\n"
    "When Chrome starts the native host directly, the core detects the chrome-extension:// origin argument "
    "automatically.\n";

// Runs the dispatcher with string streams, a temporary HOME and no secret in the environment.
class Commands : public ::testing::Test {
 protected:
  // A fresh HOME per test means the shared-secret file can never be found, so `serve` always stops
  // at the secret step.
  void SetUp() override {
    const fs::path tmpl = corvane::test::MakeTempDir("corvane-commands");
    home = tmpl;
    if (const char* h = std::getenv(corvane::test::kHomeVar)) oldHome = h;
    corvane::test::SetEnv(corvane::test::kHomeVar, corvane::test::Text(home));
    corvane::test::UnsetEnv("CORVANE_SHARED_SECRET");
    corvane::test::UnsetEnv("CORVANE_EXTENSION_ID");
  }
  // Puts the saved HOME back before deleting the temporary one, so later tests in the process see
  // the original value.
  void TearDown() override {
    corvane::test::SetEnv(corvane::test::kHomeVar, oldHome);
    fs::remove_all(home);
  }
  // Clears all three streams first, so each assertion sees only the output of this one call.
  base::Result<bool> run(std::vector<std::string> args, std::string input = "") {
    in.str(std::move(input));
    out.str("");
    err.str("");
    return HandleCommand(stop, args, in, out, err, logger);
  }

  fs::path home;
  std::string oldHome;
  base::StopContext stop;
  std::istringstream in;
  std::ostringstream out, err;
  // The logger's callback drops every message, so log output never reaches `out` or `err`.
  base::Logger logger{[](void*, std::string_view) {}, nullptr};
};

// A false result with silent streams means the dispatcher leaves these arguments to its caller;
// unknown flags after `start` are not checked here.
TEST_F(Commands, ServerModeIsNotHandled) {
  for (auto args : {std::vector<std::string>{}, {"start"}, {"start", "--whatever", "x"}}) {
    auto r = run(args);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
  }
}

TEST_F(Commands, UsageOnStandardOutput) {
  // Any word after the help word is ignored.
  for (std::string word : {"-h", "help", "--help"}) {
    SCOPED_TRACE(word);
    auto r = run({word, "ignored"});
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_EQ(out.str(), kUsage);
    EXPECT_EQ(err.str(), "");
  }
}

// Matching is exact and case-sensitive: a leading blank, a prefix or an empty word all fail. With
// no extension ID in the environment, an origin for an ID other than the default one is also an
// unknown word.
TEST_F(Commands, UnknownWordsGiveUsageOnStandardErrorAndAnError) {
  for (std::string word :
       {"HELP", "Start", "", " status", "stat", "chrome-extension://aaaabbbbccccddddeeeeffffgggghhhh"}) {
    SCOPED_TRACE(word);
    auto r = run({word});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unknown corvane-core command: " + word);
    EXPECT_EQ(err.str(), kUsage);
    EXPECT_EQ(out.str(), "");
  }
}

// The extra argument is ignored; keys come out in a fixed order on one line ending in a newline.
TEST_F(Commands, StatusLine) {
  auto r = run({"status", "x"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(out.str(), R"({"mode":"local-core","platform":")" + std::string(corvane::test::kPlatform) +
                           R"(","runtime":"native","status":"corvane-core-running","version":"4.0.0"})"
                           "\n");
  // Parsing back confirms the line is valid JSON with exactly five keys, so no key is duplicated
  // or missing.
  auto parsed = base::ParseJSON(out.str());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 5u);

  // With badbit set every write fails, which must surface as a failed result rather than be
  // swallowed.
  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  EXPECT_FALSE(writeCoreStatus(broken)) << "a failed write is the command's error";
}

// `--json` does not change the format; the version line stays plain text.
TEST_F(Commands, VersionLine) {
  auto r = run({"version", "--json"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(out.str(), "corvane-core version 4.0.0 " + std::string(corvane::test::kPlatform) + " native\n");
}

TEST_F(Commands, ServeFlagParsing) {
  struct C {
    std::string_view name;
    std::vector<std::string> args;
    std::string want;   // the transport, when parsing succeeds
    std::string error;  // else the parser's error
  };
  // One and two dashes are equivalent, and errors always name the flag with one dash. Parsing
  // stops at the first non-flag word, at a lone dash or after `--`, leaving the default `stdio`.
  // The parser keeps values untrimmed; help and bad syntax are errors too.
  const C cases[] = {
      {"default", {}, "stdio", ""},
      {"two dashes, next argument", {"--transport", "stdio"}, "stdio", ""},
      {"one dash, equals", {"-transport=stdio"}, "stdio", ""},
      {"value kept untrimmed", {"--transport= stdio "}, " stdio ", ""},
      {"value may look like a flag", {"--transport", "--x"}, "--x", ""},
      {"empty value after equals", {"--transport="}, "", ""},
      {"last one wins", {"-transport", "a", "-transport", "b"}, "b", ""},
      {"stops at first non-flag", {"stdio", "--bogus"}, "stdio", ""},
      {"a lone dash is no flag", {"-", "--bogus"}, "stdio", ""},
      {"double dash ends flags", {"--", "--bogus"}, "stdio", ""},
      {"missing value", {"--transport"}, "", "flag needs an argument: -transport"},
      {"undefined flag", {"--force"}, "", "flag provided but not defined: -force"},
      {"undefined with value", {"-port=1"}, "", "flag provided but not defined: -port"},
      {"case matters", {"--Transport", "stdio"}, "", "flag provided but not defined: -Transport"},
      {"help", {"-h"}, "", "flag: help requested"},
      {"long help", {"--help"}, "", "flag: help requested"},
      {"three dashes", {"---transport", "stdio"}, "", "bad flag syntax: ---transport"},
      {"equals first", {"-=x"}, "", "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream perr;
    auto r = parseServeFlags(c.args, perr);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->transport, c.want);
      EXPECT_EQ(perr.str(), "");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      // The parser explains itself on standard error with the flag's description.
      EXPECT_NE(perr.str().find("transport to expose"), std::string::npos) << perr.str();
    }
  }
}

// Flag errors come first, then the transport check, which is case-sensitive but ignores
// surrounding blanks; the shared secret is only looked up after both pass.
TEST_F(Commands, ServeChecksTransportThenSecret) {
  auto r = run({"serve", "--transport", "STDIO"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "corvane-core only supports --transport stdio in this phase");

  r = run({"serve", "--bogus"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "flag provided but not defined: -bogus");

  // A trimmed " stdio " is accepted; with no secret anywhere the command stops before listening.
  r = run({"serve", "--transport", " stdio "});
  ASSERT_FALSE(r);
  // The secret file is looked up under `.corvane` in the fixture's HOME.
  std::string path = corvane::test::Text(home / ".corvane" / "corvane.shared.json");
  EXPECT_EQ(r.error().message(), "load shared secret from " + path +
                                     ": Missing Corvane shared secret. Run corvane setup first: " + path);
  // The outer error wraps the loader's error as its cause, so the cause's message is the text
  // after `": "`.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "Missing Corvane shared secret. Run corvane setup first: " + path);
  EXPECT_EQ(out.str(), "");
}

// Each of the three argument lists below must succeed with empty input and write nothing to
// standard output.
TEST_F(Commands, NativeMessagingOriginAndCommand) {
  // The default extension ID, with a closing slash and blanks around it; empty input ends at once.
  for (std::vector<std::string> args :
       {std::vector<std::string>{" chrome-extension://hbfmlaeockgjpnidcfhbeoamlgkjpcne/ "},
        {"chrome-extension://hbfmlaeockgjpnidcfhbeoamlgkjpcne", "--parent-window=0"},
        {"native-host"}}) {
    SCOPED_TRACE(args[0]);
    auto r = run(args);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(*r);
    EXPECT_EQ(out.str(), "");
  }
}

// A flag error from the installer is returned as the command's error; nothing is printed and no
// AppData directory appears under HOME.
TEST_F(Commands, InstallerErrorsAreReturned) {
  auto r = run({"install-native-host", "--force"});
  ASSERT_FALSE(r);
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(fs::exists(home / "AppData"));
}

}  // namespace
}  // namespace corvane::nativehost
