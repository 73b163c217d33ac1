// The registry's own answer to whether a key exists.
#include "platform/registry.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/platform.hpp"

namespace corvane::platform {
namespace {

// "yes", "no", or the error.
std::string answer(std::string_view key) {
  auto r = RegistryKeyExists(key);
  // Folds the result into one string, so a wrong yes or no and an unexpected error both show up in
  // a single comparison.
  return r ? (*r ? "yes" : "no") : r.error().message();
}

#ifdef _WIN32

TEST(RegistryKeyExists, AnswersFromTheRegistry) {
  // The process ID makes the key unique to this run, so parallel runs neither share nor delete
  // each other's key.
  const std::string key = "HKCU\\Software\\corvane-registry-test-" + std::to_string(ProcessID());
  auto added = RunSystemReg({"add", key, "/f"});
  ASSERT_TRUE(added && added->exitCode == 0) << (added ? added->output : added.error().message());
  EXPECT_EQ(answer(key), "yes");
  // substr(4) drops the four characters of "HKCU", so the same key is asked for under the long
  // hive name.
  EXPECT_EQ(answer("HKEY_CURRENT_USER" + key.substr(4)), "yes");

  auto deleted = RunSystemReg({"delete", key, "/f"});
  ASSERT_TRUE(deleted && deleted->exitCode == 0) << (deleted ? deleted->output : deleted.error().message());
  EXPECT_EQ(answer(key), "no");
  EXPECT_EQ(answer(key + "\\below"), "no") << "a parent that is gone";
  EXPECT_EQ(answer("HKLM\\Software"), "open registry key HKLM\\Software: only HKCU keys are looked up");
}

#else

TEST(RegistryKeyExists, FailsWithoutARegistry) {
  EXPECT_EQ(answer("HKCU\\Software"), "registry: no registry on this platform");
}

#endif

}  // namespace
}  // namespace corvane::platform
