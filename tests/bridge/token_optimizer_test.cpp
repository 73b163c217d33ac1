/*
 * Tests the screenshot-suppression rule, the encoded default configuration and the two optimizer
 * HTTP routes. ShouldSuppressScreenshot is called directly with a hand-built OptimizerState. The
 * same logic is also reached through test_support::CallApiRoute, so those assertions cover request
 * decoding, JSON encoding with its trailing newline, status codes and headers together. The last
 * test also looks each route up and checks that it is registered under the PlainEncoder contract
 * and refuses GET.
 */
#include "bridge/token_optimizer.hpp"

#include <gtest/gtest.h>

#include "bridge/http.hpp"
#include "support/api_call.hpp"

namespace corvane::bridge {
namespace {

// Every route here is called with POST; GET is checked separately through MethodAllowed, never by
// a call.
Response post(std::string_view path, std::string body) {
  return test_support::CallApiRoute(path, std::move(body), "POST");
}

TEST(ShouldSuppressScreenshot, Rule) {
  struct Case {
    std::string_view name;
    bool enabled;
    std::int64_t max, count;
    bool userExplicit;
    bool want;
    std::string_view reason;
  };
  // The rows give the rule. Disabled never suppresses, and userExplicit passes even with a limit
  // of zero. Otherwise suppression starts once the count reaches the limit: a limit of 5
  // suppresses at count 5, and a zero or negative limit suppresses the first screenshot. The
  // reason reports the count first and then the limit, as in (9/5).
  const Case cases[] = {
      {"disabled never suppresses", false, 5, 100, false, false, ""},
      {"below the limit", true, 5, 4, false, false, ""},
      {"at the limit", true, 5, 5, false, true, "screenshot limit reached (5/5)"},
      {"over the limit", true, 5, 9, false, true, "screenshot limit reached (9/5)"},
      {"limit zero refuses the first", true, 0, 0, false, true, "screenshot limit reached (0/0)"},
      {"negative limit", true, -1, 0, false, true, "screenshot limit reached (0/-1)"},
      {"user explicit always passes", true, 0, 10, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a default-constructed state and sets only the three fields the rule
    // reads, so nothing carries over between cases.
    OptimizerState st;
    st.Config.Enabled = c.enabled;
    st.Config.MaxScreenshots = c.max;
    st.ScreenshotCount = c.count;
    auto d = ShouldSuppressScreenshot(c.userExplicit, st);
    EXPECT_EQ(d.suppressed, c.want);
    EXPECT_EQ(d.reason, c.reason);
  }
}

TEST(TokenOptimizerConfig, Default) {
  auto text = base::Encode(DefaultTokenOptimizerConfig());
  // Stops the test before the dereference below if encoding failed.
  ASSERT_TRUE(text);
  // The defaults are: disabled, a limit of 5, mobile-only off, auto-reset on, and a mobile
  // viewport of 390 by 844 at scale 3. Keys inside mobileViewport come out sorted, while the outer
  // five are not.
  EXPECT_EQ(*text,
            R"({"enabled":false,"maxScreenshots":5,"screenshotMobileOnly":false,"autoResetViewport":true,)"
            R"("mobileViewport":{"deviceScaleFactor":3,"height":844,"mobile":true,"width":390}})");
}

// The merge table, through the endpoint: decoding, merging and the five keys in field order.
TEST(OptimizerEndpoints, MergeConfig) {
  struct Case {
    std::string_view name, body, want;
  };
  // Read together, the rows give the merge. enabled cannot be switched off by an override, and
  // screenshotMobileOnly is an or. autoResetViewport needs both sides, so an override that leaves
  // it out turns it off. A zero override maxScreenshots keeps the base number, while any other
  // value, even a negative one, replaces it. A present override viewport, even {}, replaces the
  // base's, and null keeps it. An empty body yields false, zero and a null viewport.
  const Case cases[] = {
      {"empty request", "{}",
       R"({"enabled":false,"maxScreenshots":0,"screenshotMobileOnly":false,"autoResetViewport":false,"mobileViewport":null})"},
      {"auto-reset off when the override leaves it out",
       R"({"base":{"autoResetViewport":true,"maxScreenshots":7},"override":{}})",
       R"({"enabled":false,"maxScreenshots":7,"screenshotMobileOnly":false,"autoResetViewport":false,"mobileViewport":null})"},
      {"auto-reset needs both",
       R"({"base":{"autoResetViewport":true},"override":{"autoResetViewport":true}})",
       R"({"enabled":false,"maxScreenshots":0,"screenshotMobileOnly":false,"autoResetViewport":true,"mobileViewport":null})"},
      {"override cannot switch enabled off; zero keeps the base number",
       R"({"base":{"enabled":true,"maxScreenshots":3},"override":{"enabled":false,"maxScreenshots":0}})",
       R"({"enabled":true,"maxScreenshots":3,"screenshotMobileOnly":false,"autoResetViewport":false,"mobileViewport":null})"},
      {"negative override wins; mobile-only is an or",
       R"({"base":{"maxScreenshots":3},"override":{"maxScreenshots":-2,"screenshotMobileOnly":true}})",
       R"({"enabled":false,"maxScreenshots":-2,"screenshotMobileOnly":true,"autoResetViewport":false,"mobileViewport":null})"},
      {"an empty override viewport replaces the base's",
       R"({"base":{"mobileViewport":{"width":1}},"override":{"mobileViewport":{}}})",
       R"({"enabled":false,"maxScreenshots":0,"screenshotMobileOnly":false,"autoResetViewport":false,"mobileViewport":{}})"},
      {"a null override viewport keeps the base's",
       R"({"base":{"mobileViewport":{"width":1}},"override":{"mobileViewport":null}})",
       R"({"enabled":false,"maxScreenshots":0,"screenshotMobileOnly":false,"autoResetViewport":false,"mobileViewport":{"width":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // post takes its body by value, so the table's string_view is copied into a std::string.
    auto r = post("/api/optimizer/merge-config", std::string(c.body));
    EXPECT_EQ(r.status, 200);
    // Each JSON answer ends with a newline, which the expectation appends.
    EXPECT_EQ(r.body, std::string(c.want) + "\n");
  }
}

TEST(OptimizerEndpoints, PlainEncoderContract) {
  struct Case {
    std::string_view name, path, body;
    int status;
    std::string_view want;
  };
  // The rows show that keys match without regard to case and unknown keys are ignored. A non-JSON
  // body, a fraction where an integer is read, a wrong scalar type and a non-object viewport each
  // give 400 with the same plain-text message.
  const Case cases[] = {
      {"empty state", "/api/optimizer/should-suppress", "{}", 200,
       R"({"reason":"","suppressed":false})"
       "\n"},
      {"suppressed", "/api/optimizer/should-suppress",
       R"({"state":{"config":{"enabled":true,"maxScreenshots":2},"screenshotCount":2},"userExplicit":false})",
       200,
       R"x({"reason":"screenshot limit reached (2/2)","suppressed":true})x"
       "\n"},
      {"keys without regard to case", "/api/optimizer/should-suppress",
       R"({"STATE":{"Config":{"Enabled":true}},"other":1})", 200,
       R"x({"reason":"screenshot limit reached (0/0)","suppressed":true})x"
       "\n"},
      {"not JSON", "/api/optimizer/should-suppress", "nope", 400, "invalid request body\n"},
      {"fraction for an integer", "/api/optimizer/should-suppress", R"({"state":{"screenshotCount":1.5}})",
       400, "invalid request body\n"},
      {"wrong type", "/api/optimizer/merge-config", R"({"base":{"enabled":"yes"}})", 400,
       "invalid request body\n"},
      {"viewport must be an object", "/api/optimizer/merge-config", R"({"base":{"mobileViewport":[1]}})", 400,
       "invalid request body\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(c.path, std::string(c.body));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
    // No CORS header is sent on success or on failure.
    EXPECT_EQ(r.get("Access-Control-Allow-Origin"), "");
    // The content type follows the status: JSON only for 200, and plain UTF-8 text for the error
    // message.
    EXPECT_EQ(r.get("Content-Type"), c.status == 200 ? "application/json" : "text/plain; charset=utf-8");
  }
  // Checks the route table itself, apart from any call: both paths are registered, use
  // PlainEncoder and reject GET.
  for (auto path : {"/api/optimizer/should-suppress", "/api/optimizer/merge-config"}) {
    SCOPED_TRACE(path);
    const ApiRoute* route = test_support::FindApiRoute(path);
    // ASSERT so that a missing route stops the test before route is dereferenced.
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->contract, Contract::PlainEncoder);
    EXPECT_FALSE(MethodAllowed(route->contract, "GET"));
  }
}

}  // namespace
}  // namespace corvane::bridge
