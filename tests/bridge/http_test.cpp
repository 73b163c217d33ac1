#include "bridge/http.hpp"

#include <gtest/gtest.h>

namespace corvane::bridge {
namespace {

// A query parameter's first value, decoded as a query component; names are decoded before they are
// compared, and a bad escape stays as it is.
TEST(RequestQuery, FirstValueDecoded) {
  struct Case {
    std::string_view rawQuery, key, want;
  };
  const Case cases[] = {
      {"sessionId=6defd7f8a00ac61abafd17eee004cd8d", "sessionId", "6defd7f8a00ac61abafd17eee004cd8d"},
      {"a=1&sessionId=x&sessionId=y", "sessionId", "x"},
      {"q=a+b%20c%2B", "q", "a b c+"},
      {"q=%zz%4", "q", "%zz%4"},
      {"s%65ssionId=z", "sessionId", "z"},
      {"sessionId", "sessionId", ""},
      {"other=1", "sessionId", ""},
      {"", "sessionId", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rawQuery));
    Request r;
    r.rawQuery = std::string(c.rawQuery);
    EXPECT_EQ(r.query(c.key), c.want);
  }
}

}  // namespace
}  // namespace corvane::bridge
