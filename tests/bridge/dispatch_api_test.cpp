/*
 * Checks the dispatch and row-value routes without a server. Each route is looked up in the table
 * from ApiRoutes() and its handler is called with a request built by hand. Expected bodies are
 * made by encoding the same answer types the handlers return, plus a trailing newline, so every
 * check compares exact bytes. Case tables cover four things: each route's contract and which
 * methods it accepts, its success and error answers, reading a body larger than the standard cap,
 * and the form of the page model script.
 */
#include "bridge/dispatch_api.hpp"

#include <gtest/gtest.h>

#include <string>

#include "bridge/http.hpp"
#include "bridge/row_value_input.hpp"
#include "dispatch/interaction.hpp"

namespace corvane::bridge {
namespace {

// Compares paths exactly, so the match is case-sensitive. It returns a pointer into the route
// table, or nullptr when no route has that path.
const ApiRoute* FindRoute(std::string_view path) {
  for (const auto& r : ApiRoutes()) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

// An unknown path records a non-fatal failure and returns an empty Response, so the remaining
// cases in a table still run.
Response Call(std::string_view path, std::string method, std::string body) {
  const ApiRoute* route = FindRoute(path);
  if (route == nullptr) {
    ADD_FAILURE() << "no route " << path;
    return {};
  }
  Request req;
  req.method = std::move(method);
  req.path = std::string(path);
  // The target is the bare path, so handlers in these tests never see a query string.
  req.target = req.path;
  req.body = std::move(body);
  return route->handler(req);
}

// Dereferences Encode's result and appends a newline, because every JSON body the routes return
// ends with one, as the literal error strings below show.
std::string Enc(const auto& v) { return *base::Encode(v) + "\n"; }

// Wraps steps in InteractionPlanAnswer so the expected body has the interaction-plan route's
// {"steps":[...]} shape.
std::string Steps(const std::vector<dispatch::InteractionStep>& steps) {
  return Enc(InteractionPlanAnswer{steps});
}

TEST(DispatchRoutes, ContractsAndMethods) {
  struct Case {
    std::string_view path;
    Contract contract;
    std::string_view allowed, refused;
  };
  // The refused "post" for selector-telemetry shows that method matching is case-sensitive:
  // lowercase is not taken as POST.
  const Case cases[] = {
      {"/api/dispatch/page-model-script", Contract::Get, "GET", "POST"},
      {"/api/dispatch/element-expressions", Contract::UncappedPost, "POST", "GET"},
      {"/api/dispatch/interaction-plan", Contract::UncappedPost, "POST", "GET"},
      {"/api/dispatch/selector-telemetry", Contract::UncappedPost, "POST", "post"},
      {"/api/mcp/build-row-value-resolver", Contract::Standard, "POST", "PUT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const ApiRoute* route = FindRoute(c.path);
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->contract, c.contract);
    EXPECT_TRUE(MethodAllowed(route->contract, c.allowed));
    EXPECT_FALSE(MethodAllowed(route->contract, c.refused));
  }
  EXPECT_EQ(BodyCap(Contract::UncappedPost), kUncapped);
}

TEST(DispatchRoutes, Answers) {
  // The two error texts split the routes. The expression and telemetry routes answer "selector is
  // required" even for unparseable bodies. The interaction-plan and row-value routes report type
  // errors and bad bodies as an invalid request body.
  const std::string selectorRequired = "{\"error\":\"selector is required\"}\n";
  const std::string invalidBody = "{\"error\":\"invalid request body\"}\n";
  struct Case {
    std::string name;
    std::string_view path;
    std::string method, body;
    int wantStatus;
    std::string wantBody;
  };
  const Case cases[] = {
      {"page model", "/api/dispatch/page-model-script", "GET", "ignored", 200,
       Enc(PageModelScriptAnswer{std::string(PageModelScript())})},
      {"expressions", "/api/dispatch/element-expressions", "POST", R"({"selector":"#a b"})", 200,
       Enc(dispatch::BuildExpressionSet("#a b"))},
      {"expressions, key in other case", "/api/dispatch/element-expressions", "POST", R"({"Selector":"li"})",
       200, Enc(dispatch::BuildExpressionSet("li"))},
      {"expressions, empty selector", "/api/dispatch/element-expressions", "POST", R"({"selector":""})", 400,
       selectorRequired},
      {"expressions, bad body", "/api/dispatch/element-expressions", "POST", "{", 400, selectorRequired},
      {"expressions, selector not a text", "/api/dispatch/element-expressions", "POST", R"({"selector":3})",
       400, selectorRequired},
      {"telemetry", "/api/dispatch/selector-telemetry", "POST", R"({"selector":"  "})", 200,
       Enc(SelectorTelemetryAnswer{dispatch::SelectorTelemetryExpression("  ")})},
      {"telemetry, null selector", "/api/dispatch/selector-telemetry", "POST", R"({"selector":null})", 400,
       selectorRequired},
      {"telemetry, empty body", "/api/dispatch/selector-telemetry", "POST", "", 400, selectorRequired},
      {"click", "/api/dispatch/interaction-plan", "POST", R"({"action":"click","selector":"#b","x":5,"y":7})",
       200, Steps(dispatch::BuildClickPlan("#b", 5, 7))},
      {"double click without a point", "/api/dispatch/interaction-plan", "POST",
       R"({"action":"doubleClick","selector":"#b"})", 200, Steps(dispatch::BuildDoubleClickPlan("#b", 0, 0))},
      {"clear field, blank selector", "/api/dispatch/interaction-plan", "POST",
       R"({"action":"clearField","selector":" "})", 200, Steps(dispatch::ClearFieldSteps())},
      {"write field", "/api/dispatch/interaction-plan", "POST",
       R"({"action":"writeField","selector":"#q","text":"hi","x":1,"y":2,"clearFirst":true})", 200,
       Steps(dispatch::BuildWriteFieldPlan("#q", "hi", 1, 2, true))},
      {"keyboard fallback", "/api/dispatch/interaction-plan", "POST",
       R"({"action":"keyboardFallback","selector":"#k"})", 200,
       "{\"steps\":[{\"type\":\"evaluate\",\"expression\":" +
           dispatch::JsonLiteral(dispatch::KeyboardActivationExpression("#k")) +
           ",\"returnKey\":\"keyboardState\"}]}\n"},
      {"clear field needs a selector", "/api/dispatch/interaction-plan", "POST", R"({"action":"clearField"})",
       400, selectorRequired},
      {"action in other case", "/api/dispatch/interaction-plan", "POST",
       R"({"action":"Click","selector":"a"})", 400, "{\"error\":\"unknown action: Click\"}\n"},
      {"unknown action is echoed escaped", "/api/dispatch/interaction-plan", "POST",
       R"({"action":"<b>","selector":"a"})", 400, "{\"error\":\"unknown action: \\u003cb\\u003e\"}\n"},
      {"no action", "/api/dispatch/interaction-plan", "POST", R"({"selector":"a"})", 400,
       "{\"error\":\"unknown action: \"}\n"},
      {"fractional x", "/api/dispatch/interaction-plan", "POST",
       R"({"action":"click","selector":"a","x":1.5})", 400, invalidBody},
      {"text y", "/api/dispatch/interaction-plan", "POST", R"({"action":"click","selector":"a","y":"2"})",
       400, invalidBody},
      {"clearFirst not a boolean", "/api/dispatch/interaction-plan", "POST",
       R"({"action":"writeField","selector":"a","clearFirst":"yes"})", 400, invalidBody},
      {"plan, bad body", "/api/dispatch/interaction-plan", "POST", "[]", 400, invalidBody},
      {"row value", "/api/mcp/build-row-value-resolver", "POST", R"({"keyText":"DATABASE_URL"})", 200,
       Enc(RowValueResolverAnswer{BuildRowValueInputResolverCode("DATABASE_URL", "", "", "")})},
      {"row value, bad body", "/api/mcp/build-row-value-resolver", "POST", R"({"keyText":1})", 400,
       invalidBody},
      {"row value, over the cap", "/api/mcp/build-row-value-resolver", "POST",
       R"({"keyText":")" + std::string(kStandardBodyCap, 'k') + "\"}", 400, invalidBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Call(c.path, c.method, c.body);
    EXPECT_EQ(r.status, c.wantStatus);
    EXPECT_EQ(r.body, c.wantBody);
    // Errors and successes alike are JSON and carry the open CORS header.
    EXPECT_EQ(r.get("Content-Type"), "application/json");
    EXPECT_EQ(r.get("Access-Control-Allow-Origin"), "*");
  }
}

TEST(DispatchRoutes, UncappedBodyIsRead) {
  // The selector is twice the standard cap. A 200 whose body contains the whole selector shows the
  // uncapped route read the full body.
  std::string selector = "#" + std::string(2 * kStandardBodyCap, 'a');
  Response r = Call("/api/dispatch/selector-telemetry", "POST", "{\"selector\":\"" + selector + "\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(selector), std::string::npos);
}

TEST(PageModelScript, IsOneFunctionExpressionOfOptions) {
  auto script = PageModelScript();
  // The script must be one parenthesized function expression taking options, with no __SELECTOR__
  // placeholder left in it.
  EXPECT_TRUE(script.starts_with("(function (options) {"));
  EXPECT_TRUE(script.ends_with("})"));
  EXPECT_EQ(script.find("__SELECTOR__"), std::string_view::npos);
}

}  // namespace
}  // namespace corvane::bridge
