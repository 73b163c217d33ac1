/*
 * Checks that WriteRpcTextResult and WriteRpcImageResult, which write a JSON-RPC result straight
 * to bytes, give exactly what base::Write gives for the same result built as a Json value through
 * RpcResult, and that they fail with the same message when it fails. The image writer returns a
 * text plus pieces, each an offset and bytes, and the test splices the pieces back in before
 * comparing.
 */
#include "bridge/jsonrpc.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::bridge {
namespace {

using base::Json;

// The text result is written straight to bytes: they must be those of the document it stands for.
TEST(WriteRpcTextResult, SameBytesAsTheDocument) {
  // The ids are integers, a fraction, the largest uint64, a string with HTML-sensitive characters,
  // null, an object with keys out of order and a RawValue with inner blanks, so the direct writer
  // must render each one as base::Write does.
  const Json ids[] = {7,
                      -1,
                      1.5,
                      std::uint64_t{18446744073709551615u},
                      "req<1>&",
                      nullptr,
                      Json::parse(R"({"b":1,"a":[true,"x"]})"),
                      base::RawValue(R"({ "z" : 1 , "a" : 2 })")};
  // The texts cover quotes, backslashes and control characters, HTML-sensitive characters,
  // multibyte and invalid UTF-8, and a 5000-byte run.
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
      // Only the first 40 bytes of the text go into the trace, so the long case stays readable.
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

// A binary value cannot be written as JSON, so both paths must fail, with one message.
TEST(WriteRpcTextResult, AnIdThatCannotBeWrittenFailsAsTheDocumentDoes) {
  const Json id = Json::binary({1, 2, 3});
  auto want = base::Write(RpcResult(id, Json::object()));
  auto got = WriteRpcTextResult(id, "x");
  ASSERT_FALSE(want);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), want.error().message());
}

// A screenshot's answer is written around its image, which is spliced in where it lies once it is long: the
// joined bytes must be those of the document, and only the image may be a piece (a long caption is the
// caller's temporary, and is copied).
TEST(WriteRpcImageResult, SameBytesAsTheDocumentWithOnlyTheImageSpliced) {
  constexpr std::size_t kMinPiece = 64;
  const Json ids[] = {7, 1.5, "req<1>&", nullptr, Json::parse(R"({"b":1,"a":[true,"x"]})")};
  const std::string images[] = {"", "iVBORw0KGgo=", std::string(kMinPiece, 'Q'),
                                std::string(5000, 'A') + "+/="};
  const std::string captions[] = {"Tab: \nURL: ", "Tab: Start <page> & \"more\"\nURL: https://x/?a=1&b=2",
                                  "Tab: line\xe2\x80\xa8sep bad \xff\nURL: ",
                                  "Tab: " + std::string(200, 'T') + "\nURL: " + std::string(200, 'u')};
  for (const auto& id : ids) {
    for (const auto& image : images) {
      for (const auto& caption : captions) {
        const std::string_view mimeType = caption.size() % 2 == 0 ? "image/png" : "image/jpeg";
        SCOPED_TRACE(*base::Write(id) + " / " + std::to_string(image.size()) + " / " + caption.substr(0, 30));
        Json content = Json::array({Json{{"data", image}, {"mimeType", mimeType}, {"type", "image"}},
                                    Json{{"text", caption}, {"type", "text"}}});
        auto want = base::Write(RpcResult(id, Json{{"content", std::move(content)}}));
        auto got = WriteRpcImageResult(id, image, mimeType, caption, kMinPiece);
        ASSERT_TRUE(want);
        ASSERT_TRUE(got);
        std::string joined = got->text;
        // Pieces go in from the last, so each offset still points into the text as returned: an
        // insertion only moves the bytes after it.
        for (auto it = got->pieces.rbegin(); it != got->pieces.rend(); ++it) joined.insert(it->at, it->bytes);
        EXPECT_EQ(joined, *want);
        if (image.size() >= kMinPiece) {
          ASSERT_EQ(got->pieces.size(), 1u);
          // Equal data pointers show that the piece views the caller's image instead of a copy.
          EXPECT_EQ(got->pieces[0].bytes.data(), image.data()) << "copied";
        } else {
          EXPECT_TRUE(got->pieces.empty());
        }
      }
    }
  }
}

}  // namespace
}  // namespace corvane::bridge
