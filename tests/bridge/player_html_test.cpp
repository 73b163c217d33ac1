/*
 * Tests the replay player page generator and its HTTP route. toPlayerTitle trims and bounds the
 * title, toHTMLSafeJSON writes an artifact as JSON that cannot end a script element, and
 * GenerateReplayPlayerHTML puts both into one page with no outside resources. The endpoint tests
 * reach the same path through the route table using the test_support helpers, and check the
 * status, headers and error bodies for good and bad request bodies.
 */
#include "bridge/player_html.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "bridge/http.hpp"
#include "support/api_call.hpp"

namespace corvane::bridge {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Assumes the fixture text is valid JSON. No parse error is checked here.
base::Json Artifact(std::string_view json) { return base::ParseJSON(json).value(); }

std::size_t Count(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  // The search restarts one byte past each hit, not past the whole needle, so overlapping hits
  // count too: "{{{" holds "{{" twice.
  for (auto at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

TEST(PlayerTitle, TrimDefaultAndCut) {
  struct Case {
    std::string name, input, want;
  };
  // A no-break space counts as blank like ASCII whitespace, so the blank case falls back to the
  // default title. 120 bytes is the upper bound: exactly 120 is kept, and 200 is cut to the first
  // 120.
  const Case cases[] = {
      {"blank", " \t\u00a0 ", "Corvane Replay Player"},
      {"empty", "", "Corvane Replay Player"},
      {"trimmed", "  Checkout run \n", "Checkout run"},
      {"exactly 120", std::string(120, 'a'), std::string(120, 'a')},
      {"cut to 120 bytes", std::string(200, 'b'), std::string(120, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toPlayerTitle(c.input), c.want);
  }
}

TEST(PlayerData, EscapedSoTheScriptElementStaysIntact) {
  auto got = toHTMLSafeJSON(Artifact(R"({"z":1,"a":"</script><b>&amp;","l":"\u2028"})"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"a":"\u003c/script\u003e\u003cb\u003e\u0026amp;","l":"\u2028","z":1})");
}

TEST(GenerateReplayPlayerHTML, RejectsWhatIsNoArtifact) {
  // A non-object, an object without events, and events that are an object or null all give the
  // same message.
  for (std::string_view json : {R"({})", R"({"events":{}})", R"({"events":null})", R"([])", "null"}) {
    SCOPED_TRACE(json);
    auto page = GenerateReplayPlayerHTML(Artifact(json), "t");
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message(), "artifact must be a replay artifact object with an events array");
  }
  // Only the events array is checked, not what it holds: an empty list and a list of non-objects
  // both pass, and so does an empty title.
  EXPECT_TRUE(GenerateReplayPlayerHTML(Artifact(R"({"events":[]})"), ""));
  EXPECT_TRUE(GenerateReplayPlayerHTML(Artifact(R"({"events":[1,"x",null]})"), ""));
}

TEST(GenerateReplayPlayerHTML, SelfContainedPage) {
  // The time has half a second, but the page prints it in whole seconds (see the "Generated" check
  // below).
  const auto at = base::ParseRFC3339("2025-03-05T16:07:09.5Z").value().time;
  // The selector tries to close the script element, and "note" holds text shaped like template
  // placeholders. The title mixes markup, both quote kinds and an ampersand.
  auto page = GenerateReplayPlayerHTML(
      Artifact(
          R"({"events":[{"kind":"click","offsetMs":0,"durationMs":120,"target":{"selector":"</script><script>alert(1)</script>"}}],
                   "note":"{{title}} {{script}}"})"),
      R"T(<b onclick="alert('t')"> & co)T", at);
  ASSERT_TRUE(page);
  const std::string& html = *page;
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_THAT(html, HasSubstr(R"(<html lang="en">)"));
  EXPECT_THAT(html, HasSubstr("Generated 2025-03-05T16:07:09Z"));

  // the title is text in both places, never markup
  const std::string escaped = "&lt;b onclick=&#34;alert(&#39;t&#39;)&#34;&gt; &amp; co";
  EXPECT_THAT(html, HasSubstr("<title>" + escaped + "</title>"));
  EXPECT_THAT(html, HasSubstr(R"(<h1 class="title">)" + escaped + "</h1>"));
  // The raw tag must not survive anywhere in the page.
  EXPECT_THAT(html, Not(HasSubstr("<b onclick")));

  // the artifact sits whole in its data element; placeholders inside it stay as they are
  const std::string dataOpen = R"(<script type="application/json" id="replay-data">)";
  // Takes the text between the data element's opening tag and the first "</script>" after it.
  // Because the safe JSON can never contain that tag, this slice is the whole artifact, and
  // parsing it back proves the round trip.
  auto dataAt = html.find(dataOpen);
  ASSERT_NE(dataAt, std::string::npos);
  dataAt += dataOpen.size();
  auto dataEnd = html.find("</script>", dataAt);
  ASSERT_NE(dataEnd, std::string::npos);
  auto data = base::ParseJSON(std::string_view(html).substr(dataAt, dataEnd - dataAt));
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ((*data)["events"][0]["target"]["selector"], "</script><script>alert(1)</script>");
  EXPECT_EQ((*data)["note"], "{{title}} {{script}}");
  // The escaped selector adds no closing tag of its own.
  EXPECT_EQ(Count(html, "</script>"), 2u);  // the data element's and the player script's

  // nothing is fetched from elsewhere: no src or href attributes, no remote references
  EXPECT_FALSE(RE2::PartialMatch(html, R"((?i)\s(src|href)\s*=)"));
  EXPECT_FALSE(RE2::PartialMatch(html, R"((?i)(https?:)?//[a-z0-9.-]+\.[a-z]{2,}/)"));
  EXPECT_FALSE(RE2::PartialMatch(html, R"((?i)@import|url\()"));
  // Each control and display element must be present with its id.
  for (std::string_view id :
       {"metaEvents", "metaDuration", "stage", "pulse", "cursor", "callout", "playPause", "restart", "speed",
        "scrubber", "timeNow", "timeEnd", "eventList"}) {
    EXPECT_THAT(html, HasSubstr("id=\"" + std::string(id) + "\"")) << id;
  }
  EXPECT_THAT(html, HasSubstr("Replay ready."));
  EXPECT_THAT(html, HasSubstr("No events available in this artifact."));
  EXPECT_THAT(html, HasSubstr("<option value=\"1\" selected>1x</option>"));
  // The template's own placeholders must all be filled. Only the two copied verbatim from the
  // artifact's note remain.
  EXPECT_EQ(Count(html, "{{"), 2u);  // only the two inside the artifact
}

// First asserts that the route is registered with Contract::Open, then calls it with the given
// body and method.
Response CallPlayer(std::string method, std::string body) {
  test_support::ExpectContract("/api/replay/player-html", Contract::Open);
  return test_support::CallApiRoute("/api/replay/player-html", std::move(body), std::move(method));
}

TEST(ReplayPlayerHTMLEndpoint, Answers) {
  // Under the Open contract every one of these methods gets the page. The response carries exactly
  // one header, Content-Type, and no CORS header.
  for (std::string method : {"POST", "GET", "PUT", "OPTIONS"}) {
    SCOPED_TRACE(method);
    Response r = CallPlayer(method, R"({"artifact":{"events":[]},"title":"Run"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.get("Access-Control-Allow-Origin"), "");
    EXPECT_EQ(r.headers.size(), 1u);
    EXPECT_THAT(r.body, HasSubstr("<title>Run</title>"));
  }
  const std::string notArtifact =
      "{\"error\":\"artifact must be a replay artifact object with an events array\"}\n";
  struct Case {
    std::string name, body;
    int status;
    std::string want;  // empty: the decoder's own message
  };
  // A missing or null artifact and a wrong events value get the artifact message. A wrongly typed
  // artifact or title, non-JSON text and an empty body fail while decoding, with a message that
  // belongs to the decoder.
  const Case cases[] = {
      {"events an object", R"({"artifact":{"events":{}}})", 400, notArtifact},
      {"no events", R"({"artifact":{"schemaVersion":1}})", 400, notArtifact},
      {"no artifact", R"({"title":"x"})", 400, notArtifact},
      {"artifact null", R"({"artifact":null})", 400, notArtifact},
      {"artifact a list", R"({"artifact":[]})", 400, ""},
      {"title a number", R"({"artifact":{"events":[]},"title":1})", 400, ""},
      {"not json", "<html>", 400, ""},
      {"empty body", "", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = CallPlayer("POST", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.get("Content-Type"), "application/json");
    if (!c.want.empty()) {
      EXPECT_EQ(r.body, c.want);
    } else {
      // For decoder failures only the error-object shape is fixed. The checks below exclude both
      // the artifact message and the generic invalid-body message.
      EXPECT_EQ(r.body.rfind("{\"error\":\"", 0), 0u) << r.body;
      EXPECT_NE(r.body, notArtifact);
      EXPECT_NE(r.body, "{\"error\":\"invalid request body\"}\n");
    }
  }
}

}  // namespace
}  // namespace corvane::bridge
