/*
 * Tests the visual-checkpoint HTTP routes by posting JSON bodies through the test route caller and
 * checking the status, body and CORS header of each answer. The routes fall under two contracts.
 * Plain-encoder routes (page key, session key) answer a bad body with bare text and send no
 * Access-Control-Allow-Origin header. Standard routes answer a bad body with a JSON error object
 * and allow any origin. Neither contract admits GET or a lowercase method name.
 */
#include "bridge/visual_checkpoints.hpp"

#include <gtest/gtest.h>

#include "bridge/http.hpp"
#include "support/api_call.hpp"

namespace corvane::bridge {
namespace {

// Uses uppercase POST because the Contracts test below expects both GET and lowercase "post" to be
// refused.
Response post(std::string_view path, std::string body) {
  return test_support::CallApiRoute(path, std::move(body), "POST");
}

constexpr std::string_view kPageKey = "/api/visual/normalize-page-key";
constexpr std::string_view kSessionKey = "/api/visual/session-key";
constexpr std::string_view kStage = "/api/visual/is-valid-stage";
constexpr std::string_view kManifest = "/api/visual/build-manifest-entry";
constexpr std::string_view kEdit = "/api/visual/is-edit-mutation-tool";
constexpr std::string_view kSummary = "/api/visual/summarize-verification";

TEST(VisualEndpoints, Answers) {
  struct Case {
    std::string_view name, path;
    std::string body;
    int status;
    std::string_view want;
  };
  // In the last summary case, checkpointCount counts all 6 entries, including null and stage-less
  // ones. Only the 3 non-empty text stages are listed. The stage match is case-sensitive, so
  // "Baseline_..." leaves hasBaseline false. The over-the-cap body is longer than kStandardBodyCap
  // because its stage text alone is that long, before the JSON around it.
  const Case cases[] = {
      {"page key drops query and fragment", kPageKey, R"({"url":"https://h.test/a/b?q=1#f"})", 200,
       R"({"key":"https://h.test/a/b"})"},
      {"relative path has no key", kPageKey, R"({"url":"/a/b"})", 200, R"({"key":""})"},
      {"page key with a wrong type", kPageKey, R"({"url":5})", 400, "invalid request body"},
      {"session key of nothing", kSessionKey, "{}", 200, R"({"key":"unknown:unknown"})"},
      {"blanks are not empty", kSessionKey, R"({"source":" ","sessionId":"abc "})", 200,
       R"({"key":" :abc "})"},
      {"session key, not JSON", kSessionKey, "{", 400, "invalid request body"},
      {"valid stage", kStage, R"({"stage":"pre_submit_deploy_check"})", 200, R"({"valid":true})"},
      {"stage names are exact", kStage, R"({"stage":"Before_edit"})", 200, R"({"valid":false})"},
      {"stage, not JSON", kStage, "stage", 400, R"({"error":"invalid request body"})"},
      {"stage over the cap", kStage, R"({"stage":")" + std::string(kStandardBodyCap, 'a') + R"("})", 400,
       R"({"error":"invalid request body"})"},
      {"edit tool", kEdit, R"({"toolName":"corvane_double_click"})", 200, R"({"isEditMutation":true})"},
      {"not an edit tool", kEdit, R"({"toolName":"corvane_press_key"})", 200, R"({"isEditMutation":false})"},
      {"empty list", kSummary, R"({"checkpoints":[]})", 200, "null"},
      {"absent list", kSummary, "{}", 200, "null"},
      {"an entry without a stage still counts", kSummary,
       R"({"checkpoints":[{"stage":"baseline_before_first_mutation"},{"toolName":"x"}]})", 200,
       R"({"checkpointCount":2,"hasBaseline":true,"hasPreSubmit":false,"stages":["baseline_before_first_mutation"]})"},
      {"null, empty and non-text stages are skipped", kSummary,
       R"({"checkpoints":[null,{"stage":""},{"stage":5},{"stage":"pre_submit_deploy_check"},{"stage":"pre_submit_deploy_check"},{"stage":"Baseline_before_first_mutation"}]})",
       200,
       R"({"checkpointCount":6,"hasBaseline":false,"hasPreSubmit":true,"stages":["pre_submit_deploy_check","pre_submit_deploy_check","Baseline_before_first_mutation"]})"},
      {"entries must be objects", kSummary, R"({"checkpoints":[1]})", 400,
       R"({"error":"invalid request body"})"},
      {"metadata must be an object", kManifest, R"({"metadata":[1]})", 400,
       R"({"error":"invalid request body"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    // Every answer ends with a newline, whether it is a success or an error, so the expected text
    // gets one appended.
    EXPECT_EQ(r.body, std::string(c.want) + "\n");
    // The header lookup is expected to give an empty string on plain-encoder routes and "*" on
    // standard ones.
    const bool plainEncoder = c.path == kPageKey || c.path == kSessionKey;
    EXPECT_EQ(r.get("Access-Control-Allow-Origin"), plainEncoder ? "" : "*");
  }
}

TEST(VisualEndpoints, ManifestEntryKeepsItsOwnKeys) {
  // The metadata repeats the entry's own keys with "m". The body gives only stage, so toolName and
  // capturedAt must be filled by the route rather than taken from metadata.
  auto r =
      post(kManifest,
           R"({"stage":"x","metadata":{"stage":"m","toolName":"m","capturedAt":"m","extra":[1],"n":2}})");
  ASSERT_EQ(r.status, 200);
  auto v = base::ParseJSON(r.body);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["stage"], "x");
  // An absent toolName becomes "unknown", and the metadata's "m" is not used.
  EXPECT_EQ((*v)["toolName"], "unknown");
  EXPECT_NE((*v)["capturedAt"], "m");
  // Metadata keys that the entry does not define are copied through unchanged. That makes 5 keys
  // in total: stage, toolName, capturedAt, extra and n.
  EXPECT_EQ((*v)["extra"], base::Json::array({1}));
  EXPECT_EQ((*v)["n"], 2);
  EXPECT_EQ(v->size(), 5u);
  EXPECT_TRUE(r.body.starts_with(R"({"capturedAt":")")) << r.body;  // a map: keys in ascending order
}

TEST(VisualEndpoints, Contracts) {
  struct Case {
    std::string_view path;
    Contract contract;
  };
  const Case cases[] = {{kPageKey, Contract::PlainEncoder}, {kSessionKey, Contract::PlainEncoder},
                        {kStage, Contract::Standard},       {kManifest, Contract::Standard},
                        {kEdit, Contract::Standard},        {kSummary, Contract::Standard}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Looks up the registered route itself, so the contract is read directly rather than inferred
    // from headers.
    const ApiRoute* route = test_support::FindApiRoute(c.path);
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->contract, c.contract);
    EXPECT_FALSE(MethodAllowed(route->contract, "GET"));
    EXPECT_FALSE(MethodAllowed(route->contract, "post"));
  }
}

}  // namespace
}  // namespace corvane::bridge
