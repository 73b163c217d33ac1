#include "config/config.hpp"

#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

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
  ::unsetenv("CORVANE_CORE_RUNTIME_MODE");
  ::unsetenv("CORVANE_EXTENSION_WS_PORT");
  ::setenv("CORVANE_MCP_HTTP_PORT", "", 1);
  CoreSettings s = Load();
  EXPECT_EQ(s.RuntimeMode, "customer");
  EXPECT_EQ(s.ExtensionWSPort, 9224);
  EXPECT_EQ(s.MCPHTTPPort, 9225);

  ::setenv("CORVANE_CORE_RUNTIME_MODE", "  ", 1);  // blanks count as set and stay untrimmed
  ::setenv("CORVANE_EXTENSION_WS_PORT", "+19224", 1);
  ::setenv("CORVANE_MCP_HTTP_PORT", "0", 1);
  s = Load();
  EXPECT_EQ(s.RuntimeMode, "  ");
  EXPECT_EQ(s.ExtensionWSPort, 19224);
  EXPECT_EQ(s.MCPHTTPPort, 0);
  ::unsetenv("CORVANE_CORE_RUNTIME_MODE");
  ::unsetenv("CORVANE_EXTENSION_WS_PORT");
  ::unsetenv("CORVANE_MCP_HTTP_PORT");
}

}  // namespace
}  // namespace corvane::config
