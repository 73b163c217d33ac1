// What a Windows console is given for the UTF-8 the program writes: the text, in pieces that may
// end inside a letter.
#ifdef _WIN32

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/windows_util.hpp"

namespace corvane::platform {
namespace {

TEST(ConsoleText, WholeLettersAcrossWrites) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> writes;
    std::wstring want;         // everything the console is given, in order
    std::string_view pending;  // what still waits at the end
  };
  const Case cases[] = {
      {"ascii", {"abc\n"}, L"abc\n", ""},
      {"a profile name",
       {"C:\\users\\Zo\xc3\xab \xc3\x85ngstr\xc3\xb6m\n"},
       L"C:\\users\\Zo\u00eb \u00c5ngstr\u00f6m\n",
       ""},
      {"two-byte letter cut in two", {"Zo\xc3", "\xab!"}, L"Zo\u00eb!", ""},
      {"three-byte letter cut in three", {"\xe2", "\x82", "\xac"}, L"\u20ac", ""},
      {"four-byte letter cut after each byte", {"\xf0", "\x9f", "\x98", "\x80"}, L"\xD83D\xDE00", ""},
      {"letter still open at the end", {"ab\xe2\x82"}, L"ab", "\xe2\x82"},
      {"not UTF-8",
       {"a\xff"
        "b"},
       L"a\uFFFDb",
       ""},
      {"stray continuation byte", {"a\x80"}, L"a\uFFFD", ""},
      {"open letter ended by another byte", {"\xc3", "x"}, L"\uFFFDx", ""},
      {"too many continuation bytes", {"\xf0\x9f\x98\x80\x80"}, L"\xD83D\xDE00\uFFFD", ""},
      {"empty write keeps what waits", {"\xc3", "", "\xab"}, L"\u00eb", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pending;
    std::wstring got;
    for (auto w : c.writes) got += win::consoleTextFromUTF8(w, pending);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(pending, c.pending);
  }
}

}  // namespace
}  // namespace corvane::platform

#endif  // _WIN32
