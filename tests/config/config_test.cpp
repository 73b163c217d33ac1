#include "config/config.hpp"

#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>
#include "support/portable.hpp"

namespace corvane::config {
namespace {

TEST(IntOrDefault, StrictDecimalElseDefault) {
  struct C {
    std::string_view in;
    std::int64_t want;
  };
  constexpr std::int64_t kDef = 9224;
  const C cases[] = {
      {"", kDef},
      {"abc", kDef},
      {" 9300", kDef},
      {"9300 ", kDef},
      {"93 00", kDef},
      {"9300", 9300},
      {"+9300", 9300},
      {"0", 0},
      {"-1", -1},
      {"65536", 65536},
      {"0x2400", kDef},
      {"9.3e3", kDef},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", kDef},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"+", kDef},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(intOrDefault(c.in, kDef), c.want);
  }
}

TEST(Load, ReadsTheEnvironment) {
  corvane::test::UnsetEnv("CORVANE_CORE_RUNTIME_MODE");
  corvane::test::UnsetEnv("CORVANE_EXTENSION_WS_PORT");
  corvane::test::SetEnv("CORVANE_MCP_HTTP_PORT", "");
  CoreSettings s = Load();
  EXPECT_EQ(s.RuntimeMode, "customer");
  EXPECT_EQ(s.ExtensionWSPort, 9224);
  EXPECT_EQ(s.MCPHTTPPort, 9225);

  corvane::test::SetEnv("CORVANE_CORE_RUNTIME_MODE", "  ");  // blanks count as set and stay untrimmed
  corvane::test::SetEnv("CORVANE_EXTENSION_WS_PORT", "+19224");
  corvane::test::SetEnv("CORVANE_MCP_HTTP_PORT", "0");
  s = Load();
  EXPECT_EQ(s.RuntimeMode, "  ");
  EXPECT_EQ(s.ExtensionWSPort, 19224);
  EXPECT_EQ(s.MCPHTTPPort, 0);
  corvane::test::UnsetEnv("CORVANE_CORE_RUNTIME_MODE");
  corvane::test::UnsetEnv("CORVANE_EXTENSION_WS_PORT");
  corvane::test::UnsetEnv("CORVANE_MCP_HTTP_PORT");
}

}  // namespace
}  // namespace corvane::config
