/*
 * Tests how the shared secret is found. The fixture points the home variable at a fresh directory,
 * clears CORVANE_SHARED_SECRET, and works out in advance where the secret file should be. A
 * non-blank environment value, trimmed, wins over the file; a blank one falls back to the file.
 * Every failure gives the same missing-secret message naming the path, and the result carries that
 * path in each case shown.
 */
#include "nativehost/secret.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include "support/portable.hpp"

namespace corvane::nativehost {
namespace {

namespace fs = std::filesystem;

class SharedSecret : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path tmpl = corvane::test::MakeTempDir("corvane-secret");
    home = tmpl;
    if (const char* h = std::getenv(corvane::test::kHomeVar)) oldHome = h;
    corvane::test::SetEnv(corvane::test::kHomeVar, corvane::test::Text(home));
    corvane::test::UnsetEnv("CORVANE_SHARED_SECRET");
    path = corvane::test::Text(home / ".corvane" / "corvane.shared.json");
  }
  void TearDown() override {
    corvane::test::SetEnv(corvane::test::kHomeVar, oldHome);
    corvane::test::UnsetEnv("CORVANE_SHARED_SECRET");
    fs::remove_all(home);
  }
  void writeFile(std::string_view content) {
    fs::create_directories(home / ".corvane");
    // Binary mode writes bytes such as the byte order mark and \r\n exactly as given.
    std::ofstream(path, std::ios::binary) << content;
  }
  // The one message for every failure, whatever the cause.
  std::string missing() const { return "Missing Corvane shared secret. Run corvane setup first: " + path; }

  fs::path home;
  std::string oldHome, path;
};

TEST_F(SharedSecret, EnvironmentComesFirstAndTheFileIsStillNamed) {
  writeFile(R"({"sharedSecret":"from-file"})");
  corvane::test::SetEnv("CORVANE_SHARED_SECRET", "  from-env \t");
  // The path is still reported when the secret comes from the environment.
  auto s = LoadSharedSecret();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.secret, "from-env");
  EXPECT_EQ(s.path, path);

  corvane::test::SetEnv("CORVANE_SHARED_SECRET", " \t ");  // blanks only: the file is read
  s = LoadSharedSecret();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.secret, "from-file");
}

// Only a JSON object whose sharedSecret is a non-blank string succeeds, and that value is trimmed,
// including the JSON escapes for a no-break space and a newline. Other keys are ignored.
TEST_F(SharedSecret, FileContents) {
  struct C {
    std::string_view name;
    std::optional<std::string_view> file;  // none: no file at all
    std::string_view want;                 // empty: the one failure
  };
  const C cases[] = {
      {"plain", R"({"sharedSecret":"abc123"})", "abc123"},
      {"trimmed", "{\"sharedSecret\":\" \\u00a0abc\\n\"}", "abc"},
      {"further keys ignored", R"({"version":2,"sharedSecret":"abc","extra":{"a":[1]}})", "abc"},
      {"missing file", std::nullopt, ""},
      {"empty file", "", ""},
      {"not json", "sharedSecret=abc", ""},
      {"trailing garbage", R"({"sharedSecret":"abc"} x)", ""},
      {"not an object", R"(["abc"])", ""},
      {"number", R"({"sharedSecret":12345})", ""},
      {"blank", R"({"sharedSecret":"   "})", ""},
      {"null", R"({"sharedSecret":null})", ""},
      {"missing key", R"({"secret":"abc"})", ""},
      // A UTF-8 byte order mark, as Notepad and Windows PowerShell 5 write it, is skipped once and
      // only at the very start.
      {"byte order mark", "\xEF\xBB\xBF{\"sharedSecret\":\"abc\"}\r\n", "abc"},
      {"byte order mark alone", "\xEF\xBB\xBF", ""},
      {"two byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"sharedSecret\":\"abc\"}", ""},
      {"byte order mark after a blank", " \xEF\xBB\xBF{\"sharedSecret\":\"abc\"}", ""},
      {"byte order mark cut short", "\xEF\xBB{\"sharedSecret\":\"abc\"}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the whole directory, so the "missing file" row really has no file left from an
    // earlier row.
    fs::remove_all(home / ".corvane");
    if (c.file) writeFile(*c.file);
    auto s = LoadSharedSecret();
    // The path is set on success and failure alike.
    EXPECT_EQ(s.path, path);
    if (c.want.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error->message(), missing());
    } else {
      ASSERT_TRUE(s.ok()) << s.error->message();
      EXPECT_EQ(s.secret, c.want);
    }
  }
}

// Both paths derive from the home variable that SetUp points at the temporary directory.
TEST_F(SharedSecret, PathsUnderTheHomeDirectory) {
  EXPECT_EQ(defaultSharedSecretPath(), path);
  EXPECT_EQ(corvaneHomeDir().value(), corvane::test::Text(home / ".corvane"));
}

}  // namespace
}  // namespace corvane::nativehost
