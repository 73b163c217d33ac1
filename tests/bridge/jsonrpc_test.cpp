#include "bridge/jsonrpc.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::bridge {
namespace {

using base::Json;

// The text result is written straight to bytes: they must be those of the document it stands for.
TEST(WriteRpcTextResult, SameBytesAsTheDocument) {
  const Json ids[] = {7,
                      -1,
                      1.5,
                      std::uint64_t{18446744073709551615u},
                      "req<1>&",
                      nullptr,
                      Json::parse(R"({"b":1,"a":[true,"x"]})"),
                      base::RawValue(R"({ "z" : 1 , "a" : 2 })")};
  const std::string texts[] = {"",
                               "plain",
                               "quote\" back\\ nl\n tab\t",
                               "<b>&amp;</b>",
                               "line\xe2\x80\xa8sep\xe2\x80\xa9",
                               "bad \xff byte \xc3",
                               "\xc3\xa9t\xc3\xa9 \x01",
                               std::string(5000, 'x') + "<"};
  for (const auto& id : ids) {
    for (const auto& text : texts) {
      SCOPED_TRACE(*base::Write(id) + " / " + text.substr(0, 40));
      Json item = Json::object({{"text", text}, {"type", "text"}});
      auto want = base::Write(RpcResult(id, Json{{"content", Json::array({item})}}));
      auto got = WriteRpcTextResult(id, text);
      ASSERT_TRUE(want);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *want);
    }
  }
  EXPECT_EQ(*WriteRpcTextResult(3, "a<b"),
            R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"a\u003cb","type":"text"}]}})");
}

TEST(WriteRpcTextResult, AnIdThatCannotBeWrittenFailsAsTheDocumentDoes) {
  const Json id = Json::binary({1, 2, 3});
  auto want = base::Write(RpcResult(id, Json::object()));
  auto got = WriteRpcTextResult(id, "x");
  ASSERT_FALSE(want);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), want.error().message());
}

}  // namespace
}  // namespace corvane::bridge
