/*
 * Tests how the text of a screenshot tool result becomes a content array, and which tools are
 * answered without forwarding. buildScreenshotResult is checked in two forms that must agree. One
 * takes the result text alone. The other takes the whole reply message, the offset and length of
 * the result inside it, and a TextIndex built by one IndexJSON pass. A usable result gives an
 * image item followed by a caption with the tab title and URL; anything else comes back as one
 * text item holding the raw result.
 */
#include "bridge/tool_call.hpp"

#include <gtest/gtest.h>

#include "bridge/tool_execution_hooks.hpp"

namespace corvane::bridge {
namespace {

using base::Json;

// Expected image item. It defaults to PNG because that is what most cases expect.
Json Image(std::string data, std::string_view mimeType = "image/png") {
  return Json{{"data", std::move(data)}, {"mimeType", mimeType}, {"type", "image"}};
}
// The caption every usable case expects, matching tabTitle T and tabUrl u as the reply helper
// writes them.
Json Caption() { return Json{{"text", "Tab: T\nURL: u"}, {"type", "text"}}; }
// Expected fallback: the raw result text, unchanged, as the single text item.
Json AsText(std::string_view raw) {
  return Json{{"content", Json::array({{{"text", raw}, {"type", "text"}}})}};
}

// Plain ASCII data URLs are cut after their comma as they lie; any other text is unquoted first, so an
// escaped comma, an escaped slash or a letter beyond ASCII give what the unquoted text gives.
TEST(ScreenshotResult, ImageFromTheDataAfterTheComma) {
  // Places a literal JSON value, written as the reply would hold it, as dataUrl between the
  // success flag and the tab fields.
  auto reply = [](std::string_view dataUrl) {
    return R"({"success":true,"dataUrl":)" + std::string(dataUrl) + R"(,"tabTitle":"T","tabUrl":"u"})";
  };
  struct Case {
    std::string name, result;
    Json want;
  };
  // Kept as named strings because the fallback expectation must repeat the exact input text.
  const std::string number = reply("5");
  const std::string notSuccess = R"({"success":false,"dataUrl":"data:,QQ=="})";
  std::string longData;
  // Cycles through the eight-character pattern until the data is at least twice base::kIndexedText
  // long, so the long cases exceed that size.
  for (std::size_t i = 0; longData.size() < 2 * base::kIndexedText; ++i) longData += "iVBO+/w="[i % 8];
  // The rows pin the cut. Data starts after the first comma only, and a later comma stays in the
  // data. With no comma, the whole text is data. A null or absent dataUrl gives empty data, and
  // member order and blanks do not matter. A non-text dataUrl, a false success or a text that is
  // not JSON falls back to text.
  const std::vector<Case> cases = {
      {"plain", reply(R"("data:image/png;base64,iVBO+/w==")"),
       Json{{"content", Json::array({Image("iVBO+/w=="), Caption()})}}},
      {"no comma", reply(R"("iVBO")"), Json{{"content", Json::array({Image("iVBO"), Caption()})}}},
      {"comma last", reply(R"("data:,")"), Json{{"content", Json::array({Image(""), Caption()})}}},
      {"second comma kept", reply(R"("a,b,c")"), Json{{"content", Json::array({Image("b,c"), Caption()})}}},
      {"escaped slash", reply(R"("data:image\/png;base64,ab\/cd")"),
       Json{{"content", Json::array({Image("ab/cd"), Caption()})}}},
      {"escaped comma", reply(R"("data:x\u002cQQ==")"),
       Json{{"content", Json::array({Image("QQ=="), Caption()})}}},
      {"beyond ASCII", reply("\"d\xc3\xa4ta:,QQ==\""),
       Json{{"content", Json::array({Image("QQ=="), Caption()})}}},
      {"null data URL", reply("null"), Json{{"content", Json::array({Image(""), Caption()})}}},
      {"no data URL", R"({"success":true,"tabTitle":"T","tabUrl":"u"})",
       Json{{"content", Json::array({Image(""), Caption()})}}},
      {"data URL between other members, with blanks",
       R"({"tabTitle":"T" , "dataUrl" : "data:image/png;base64,iVBO" ,"success":true,"tabUrl":"u"} )",
       Json{{"content", Json::array({Image("iVBO"), Caption()})}}},
      {"data URL last", R"({"success":true,"tabTitle":"T","tabUrl":"u","dataUrl":"x,QQ=="})",
       Json{{"content", Json::array({Image("QQ=="), Caption()})}}},
      {"data URL not a text", number, AsText(number)},
      {"not a success", notSuccess, AsText(notSuccess)},
      {"not JSON", "{", AsText("{")},
      {"long plain", reply("\"data:image/png;base64," + longData + "\""),
       Json{{"content", Json::array({Image(longData), Caption()})}}},
      {"long with a character the writer escapes", reply("\"data:," + longData + "<\""),
       Json{{"content", Json::array({Image(longData + "<"), Caption()})}}},
      {"long with an escape", reply("\"data:," + longData + "\\/\""),
       Json{{"content", Json::array({Image(longData + "/"), Caption()})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildScreenshotResult(c.result), c.want);
    // The same result as the read loop hands it on: inside the whole reply, which was scanned once.
    const std::string message = R"({"id":7,"result":)" + c.result + R"(,"signature":"s"})";
    base::TextIndex index;
    // A result that is not valid JSON, such as the lone brace, makes the whole message fail to
    // index, so that case is checked only in the single-text form.
    if (!base::IndexJSON(message, index)) continue;
    // find gives the first occurrence, which is the result's own position because each result text
    // appears once in the message.
    const std::size_t at = message.find(c.result);
    EXPECT_EQ(buildScreenshotResult(message, at, c.result.size(), index), c.want);
  }
  base::TextIndex none;
  ASSERT_TRUE(base::IndexJSON(R"({"id":7})", none));
  // A zero-length range over an index of a reply without a result gives an empty text fallback,
  // not an image.
  EXPECT_EQ(buildScreenshotResult(R"({"id":7})", 0, 0, none), AsText("")) << "a reply without a result";
}

// The image item names the type its data URL names when that is one of the four image types, in any letter
// case; any other data URL, and a text that is none, is named PNG. Where the image is cut stays the same.
TEST(ScreenshotResult, ImageNamesTheTypeItsDataURLNames) {
  struct Case {
    std::string name, dataUrl;  // the quoted text as the reply holds it
    std::string wantData, wantType;
  };
  // The type is recognized only when data:, in any letter case, is followed directly by one of the
  // four names and then a semicolon or comma. A longer or shorter name, a blank before it, or a
  // missing scheme gives PNG. The data cut still follows the first comma, and with no comma the
  // whole text is data.
  const std::vector<Case> cases = {
      {"png", R"("data:image/png;base64,QQ==")", "QQ==", "image/png"},
      {"jpeg", R"("data:image/jpeg;base64,QQ==")", "QQ==", "image/jpeg"},
      {"webp", R"("data:image/webp;base64,QQ==")", "QQ==", "image/webp"},
      {"gif", R"("data:image/gif;base64,QQ==")", "QQ==", "image/gif"},
      {"letter case", R"("DATA:Image/JPEG;base64,QQ==")", "QQ==", "image/jpeg"},
      {"without base64", R"("data:image/webp,QQ==")", "QQ==", "image/webp"},
      {"with a parameter", R"("data:image/gif;name=a.gif;base64,QQ==")", "QQ==", "image/gif"},
      {"a second comma", R"("data:image/jpeg;base64,QQ==,x")", "QQ==,x", "image/jpeg"},
      {"escaped slash", R"("data:image\/jpeg;base64,QQ==")", "QQ==", "image/jpeg"},
      {"escaped comma", R"("data:image/gif\u002cQQ==")", "QQ==", "image/gif"},
      {"another image type", R"("data:image/bmp;base64,QQ==")", "QQ==", "image/png"},
      {"svg", R"("data:image/svg+xml;base64,QQ==")", "QQ==", "image/png"},
      {"not an image", R"("data:text/plain;base64,QQ==")", "QQ==", "image/png"},
      {"longer than a known type", R"("data:image/jpegx;base64,QQ==")", "QQ==", "image/png"},
      {"shorter than a known type", R"("data:image/jpe;base64,QQ==")", "QQ==", "image/png"},
      {"blank before the type", R"("data: image/jpeg;base64,QQ==")", "QQ==", "image/png"},
      {"no data scheme", R"("image/jpeg;base64,QQ==")", "QQ==", "image/png"},
      {"no comma", R"("data:image/jpeg")", "data:image/jpeg", "image/png"},
      {"empty", R"("")", "", "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string result =
        R"({"success":true,"dataUrl":)" + c.dataUrl + R"(,"tabTitle":"T","tabUrl":"u"})";
    // One expectation serves both call forms of the case.
    const Json want{{"content", Json::array({Image(c.wantData, c.wantType), Caption()})}};
    EXPECT_EQ(buildScreenshotResult(result), want);
    // Unlike the previous test, no member follows the result, so the result ends just before the
    // message's closing brace.
    const std::string message = R"({"id":7,"result":)" + result + "}";
    base::TextIndex index;
    // Every dataUrl in this table is valid JSON text, so indexing must succeed.
    ASSERT_TRUE(base::IndexJSON(message, index));
    EXPECT_EQ(buildScreenshotResult(message, message.find(result), result.size(), index), want);
  }
}

TEST(ToolAnswersLocally, OnlyToolsWithALocalResult) {
  struct Case {
    std::string_view tool;
    bool want;
  };
  // Only the metrics and snapshot-diff tools are local; ping, screenshot, an unknown name and the
  // empty name are not.
  const Case cases[] = {
      {"corvane_get_optimizer_metrics", true}, {"corvane_snapshot_diff", true}, {"corvane_ping", false},
      {"corvane_screenshot", false},           {"corvane_unknown", false},      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(toolAnswersLocally(c.tool), c.want);
  }
}

}  // namespace
}  // namespace corvane::bridge
