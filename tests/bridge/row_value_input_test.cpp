/*
 * Checks the script that BuildRowValueInputResolverCode emits: an immediately invoked function
 * whose first statement assigns a JSON configuration of the key text and three selectors. ConfigOf
 * cuts that JSON out so each case can compare it exactly, and the handler test shows that the
 * request's four fields reach the same builder.
 */
#include "bridge/row_value_input.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::bridge {
namespace {

// The configuration line of the program, between "const cfg = " and ";".
std::string ConfigOf(const std::string& code) {
  // The head must match exactly, indentation included; the first ";\n" after it ends the
  // configuration.
  const std::string head = "(() => {\n    const cfg = ";
  EXPECT_TRUE(code.starts_with(head)) << code.substr(0, 60);
  auto end = code.find(";\n", head.size());
  EXPECT_NE(end, std::string::npos);
  return code.substr(head.size(), end - head.size());
}

TEST(RowValueResolver, ConfigurationWithDefaults) {
  struct Case {
    std::string name, keyText, row, key, value, want;
  };
  // Empty selectors take these defaults, a blank " " is kept as given, and the key text is never
  // defaulted.
  const std::string defaults =
      R"("rowSelector":"tr,[role=\"row\"],.table-row,.grid-row,li,div",)"
      R"("keySelector":"th,td,label,[data-key],.key,.name",)"
      R"("valueSelector":"input:not([type=\"hidden\"]),textarea,select,[contenteditable=\"true\"]"})";
  const Case cases[] = {
      {"all defaults", "DATABASE_URL", "", "", "", R"({"keyText":"DATABASE_URL",)" + defaults},
      {"empty key text stays empty", "", "", "", "", R"({"keyText":"",)" + defaults},
      {"given selectors kept, blanks too", " Key ", ".row", " ", "input",
       R"({"keyText":" Key ","rowSelector":".row","keySelector":" ","valueSelector":"input"})"},
      {"texts cannot end the literal or the script", "</script>\"\\", "a[b='</x>']", "", "",
       R"({"keyText":"\u003c/script\u003e\"\\","rowSelector":"a[b='\u003c/x\u003e']",)"
       R"("keySelector":"th,td,label,[data-key],.key,.name",)"
       R"("valueSelector":"input:not([type=\"hidden\"]),textarea,select,[contenteditable=\"true\"]"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto code = BuildRowValueInputResolverCode(c.keyText, c.row, c.key, c.value);
    EXPECT_EQ(ConfigOf(code), c.want);
    EXPECT_TRUE(code.ends_with("\n  })()"));
    EXPECT_EQ(code.find("__ROW_VALUE_CONFIG__"), std::string::npos);
  }
}

TEST(RowValueResolver, HandlerPassesTheRequestThrough) {
  RowValueResolverRequest req{"k", "tr", "td", "input"};
  EXPECT_EQ(handleBuildRowValueResolver(req).code, BuildRowValueInputResolverCode("k", "tr", "td", "input"));
}

}  // namespace
}  // namespace corvane::bridge
