/*
 * Exercises the /api/session routes in-process through test_support::CallApiRoute: the contract
 * each path is registered under, the methods it accepts, and the exact JSON it returns for many
 * bodies. Standard routes take a POST with a JSON body and answer 400 with one fixed error body
 * when it fails to decode or has a field of the wrong type. The two Get routes ignore the body.
 * Answers are compared as text, so key order and the trailing newline are part of what is checked.
 */
#include "bridge/session_api.hpp"

#include <gtest/gtest.h>

#include "bridge/http.hpp"
#include "support/api_call.hpp"

namespace corvane::bridge {
namespace {

// Runs the named route with the given body and method and returns its status, body and headers.
// POST is the default because most routes accept only that.
Response call(std::string_view path, std::string body, std::string method = "POST") {
  return test_support::CallApiRoute(path, std::move(body), std::move(method));
}

// Every body that fails to decode, or has a field of the wrong type, gets this exact answer
// whatever the route.
constexpr std::string_view kBadBody = R"({"error":"invalid request body"})";

TEST(SessionRoutes, Contracts) {
  // Routes registered as Contract::Standard; each must refuse GET and any method not spelled
  // exactly "POST", as the lower-case "post" check shows.
  const std::string_view standard[] = {
      "/api/session/classify-native-failure",
      "/api/session/slot-key",
      "/api/session/merge-settings",
      "/api/session/validate-transport",
      "/api/session/runtime-artifact",
      "/api/session/humanize-token",
      "/api/session/onboarding-steps",
      "/api/session/onboarding-summary",
      "/api/session/permissions-summary",
      "/api/session/normalize-onboarding-status",
      "/api/session/setup-entry-state",
      "/api/session/control-panel-state",
      "/api/session/bridge-summary",
      "/api/session/session-summary",
      "/api/session/session-meta",
      "/api/session/summarize-repair",
      "/api/session/has-runtime-health",
  };
  for (auto path : standard) {
    SCOPED_TRACE(path);
    const ApiRoute* route = test_support::FindApiRoute(path);
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->contract, Contract::Standard);
    EXPECT_FALSE(MethodAllowed(route->contract, "GET"));
    EXPECT_FALSE(MethodAllowed(route->contract, "post"));
    // An empty body does not decode.
    auto r = call(path, "");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, std::string(kBadBody) + "\n");
    EXPECT_EQ(r.get("Access-Control-Allow-Origin"), "*");
  }
  // The two Contract::Get routes refuse POST.
  for (auto path : {"/api/session/indicator-css", "/api/session/initial-status"}) {
    SCOPED_TRACE(path);
    const ApiRoute* route = test_support::FindApiRoute(path);
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->contract, Contract::Get);
    EXPECT_FALSE(MethodAllowed(route->contract, "POST"));
    // A 200 for a body that is not JSON shows that these routes never parse it.
    EXPECT_EQ(call(path, "not json", "GET").status, 200);  // the body is never read
  }
}

// Each row is POSTed and checked for status, the exact body text plus a newline, and a JSON
// content type, on error answers too.
TEST(SessionRoutes, Answers) {
  // The body is a std::string so that the cap row can build one of kStandardBodyCap letters at run
  // time.
  struct Case {
    std::string_view name, path;
    std::string body;
    int status;
    std::string_view want;
  };
  // Native failures are classified by message, and "ErrorMessage" is read as well as
  // "errorMessage". For slot-key, resolve keeps the owner key untrimmed in "owner: o " and gives
  // "" when neither id is sent, and denormalize strips only the "session:" prefix. Action names
  // match case-sensitively, an unknown one is echoed with < and > escaped, and a non-text action
  // is a decode failure rather than an unknown action.
  const Case cases[] = {
      {"missing manifest", "/api/session/classify-native-failure",
       R"({"errorMessage":"Specified native messaging host not found."})", 200,
       R"({"code":"missing-manifest","unrecoverable":false})"},
      {"secret trouble", "/api/session/classify-native-failure", R"({"ErrorMessage":"Bad HMAC"})", 200,
       R"({"code":"native-messaging-registration-failed","unrecoverable":true})"},
      {"resolve owner untrimmed", "/api/session/slot-key",
       R"({"action":"resolve","ownerKey":" o ","sessionId":"s"})", 200, R"({"key":"owner: o "})"},
      {"resolve session", "/api/session/slot-key", R"({"action":"resolve","sessionId":"s1"})", 200,
       R"({"key":"session:s1"})"},
      {"resolve nothing", "/api/session/slot-key", R"({"action":"resolve"})", 200, R"({"key":""})"},
      {"denormalize session", "/api/session/slot-key", R"({"action":"denormalize","key":"session:abc"})", 200,
       R"({"value":"abc"})"},
      {"denormalize owner", "/api/session/slot-key", R"({"action":"denormalize","key":"owner:abc"})", 200,
       R"({"value":"owner:abc"})"},
      {"base label", "/api/session/slot-key",
       R"({"action":"controlBaseLabel","slotName":"  research   tabs "})", 200,
       R"({"label":"CV - research tabs"})"},
      {"base label of nothing", "/api/session/slot-key", R"({"action":"controlBaseLabel"})", 200,
       R"({"label":"CV - Control"})"},
      {"group label", "/api/session/slot-key", R"({"action":"normalizeGroupLabel","value":" a  b "})", 200,
       R"({"label":"a b"})"},
      {"actions are exact", "/api/session/slot-key", R"({"action":"Resolve"})", 400,
       R"({"error":"unknown action: Resolve"})"},
      {"no action", "/api/session/slot-key", "{}", 400, R"({"error":"unknown action: "})"},
      {"action escaped in the answer", "/api/session/slot-key", R"({"action":"<x>"})", 400,
       R"({"error":"unknown action: \u003cx\u003e"})"},
      {"action not a text", "/api/session/slot-key", R"({"action":1})", 400, kBadBody},
      {"settings of null", "/api/session/merge-settings", "null", 200,
       R"({"allowConnection":true,"allowStandaloneWindows":false,"keepControlTabOpen":true,"playSounds":true,"preserveTabsOnCleanup":false,"showOverlay":true})"},
      {"a text is no boolean", "/api/session/merge-settings", R"({"playSounds":"false","showOverlay":false})",
       200,
       R"({"allowConnection":true,"allowStandaloneWindows":false,"keepControlTabOpen":true,"playSounds":true,"preserveTabsOnCleanup":false,"showOverlay":false})"},
      {"settings list", "/api/session/merge-settings", "[]", 400, kBadBody},
      {"transport of null", "/api/session/validate-transport", "null", 200,
       R"({"error":"Cloud transport endpoints payload must be an object.","ok":false})"},
      {"transport trimmed", "/api/session/validate-transport",
       R"({"bridgeWsUrl":" wss://h/ws ","bridgeHealthUrl":"https://h/","mcpSseUrl":"http://h/sse","mcpMessagesUrl":"http://h/m"})",
       200,
       R"({"endpoints":{"bridgeHealthUrl":"https://h/","bridgeWsUrl":"wss://h/ws","mcpMessagesUrl":"http://h/m","mcpSseUrl":"http://h/sse"},"ok":true})"},
      {"artifact", "/api/session/runtime-artifact",
       R"({"platform":"Darwin","architecture":"ARM64","baseUrl":"https://dl.test/helper"})", 200,
       R"({"target":{"os":"macos","arch":"arm64"},"url":"https://dl.test/helper#runtime-helper-macos-arm64"})"},
      {"artifact without base", "/api/session/runtime-artifact",
       R"({"platform":"Win32","architecture":"x86_64"})", 200,
       R"({"target":{"os":"windows","arch":"x64"},"url":"#runtime-helper-windows-x64"})"},
      {"artifact for linux", "/api/session/runtime-artifact", R"({"platform":"Linux x86_64"})", 200,
       R"({"error":"Runtime helper install supports only Windows and macOS in this rollout wave."})"},
      {"humanize", "/api/session/humanize-token", R"({"value":"missing-manifest"})", 200,
       R"({"result":"Missing Manifest"})"},
      {"humanize fallback", "/api/session/humanize-token", R"({"value":"  ","fallback":"None"})", 200,
       R"({"result":"None"})"},
      {"steps with a bridge list", "/api/session/onboarding-steps", R"({"bridge":[1]})", 400, kBadBody},
      {"summary flag as text", "/api/session/onboarding-summary", R"({"onboardingCompleted":"yes"})", 400,
       kBadBody},
      {"permissions of nothing", "/api/session/permissions-summary", "{}", 200,
       R"({"tone":"warning","pill":"Grouped Tabs","detail":"Authenticated local access is active, and Corvane remains scoped to grouped tabs by default.",)"
       R"("meta":"Use the toolbar popup to change local access, grouped-tab policy, or standalone-window opt-in.",)"
       R"("scopePolicy":"Only tabs inside Corvane control groups are controllable. Standalone popup/app windows stay blocked unless enabled in the popup.",)"
       R"("cleanupPolicy":"Cleanup remains active during reconnects, pruning stale control tabs and overlays when tracked windows or groups disappear."})"},
      {"status of null", "/api/session/normalize-onboarding-status", "null", 200,
       R"({"completedAt":"","firstOpenedAt":"","mcpValidatedAt":""})"},
      {"onboarding not an object", "/api/session/normalize-onboarding-status",
       R"({"onboarding":"x","completedAt":"t"})", 200,
       R"({"completedAt":"t","firstOpenedAt":"","mcpValidatedAt":"","onboarding":"x"})"},
      {"nested status kept as posted", "/api/session/normalize-onboarding-status",
       R"({"onboarding":{"FirstOpenedAt":"a","completed":true,"n":1.5,"mcpValidatedAt":null},"other":1})",
       200,
       R"({"FirstOpenedAt":"a","completed":true,"completedAt":"","firstOpenedAt":"","mcpValidatedAt":null,"n":1.5})"},
      {"status list", "/api/session/normalize-onboarding-status", "[]", 400, kBadBody},
      {"status text", "/api/session/normalize-onboarding-status", R"("x")", 400, kBadBody},
      {"count with a fraction", "/api/session/control-panel-state", R"({"controlledTabs":1.5})", 400,
       kBadBody},
      {"count in exponent form", "/api/session/control-panel-state", R"({"controlledTabs":1e2})", 400,
       kBadBody},
      {"count past int64", "/api/session/control-panel-state", R"({"controlGroups":9223372036854775808})",
       400, kBadBody},
      {"flag as text", "/api/session/setup-entry-state", R"({"connectionAllowed":"true"})", 400, kBadBody},
      {"control panel of nothing", "/api/session/control-panel-state", "{}", 200,
       R"({"pill":"Paused","tone":"muted","detail":"Corvane is turned off locally. Turn Corvane Power on to reconnect.",)"
       R"("metaSummary":"0 controlled tab(s) across 0 controlled window(s). 0 control group(s), 0 control tab(s).",)"
       R"("cleanupMessage":"Cleanup is enforcing pause mode: control tabs, groups, and overlays are removed until Corvane Power is enabled again.",)"
       R"("masterPower":"Automation is paused for this browser profile."})"},
      {"bridge of nothing", "/api/session/bridge-summary", "{}", 200,
       R"({"state":"blocked","label":"Paused","detail":"Corvane connection is turned off in the extension controls."})"},
      {"bridge blocked though connected", "/api/session/bridge-summary", R"({"connected":true})", 200,
       R"({"state":"blocked","label":"Paused","detail":"Corvane connection is turned off in the extension controls."})"},
      {"bridge connected", "/api/session/bridge-summary",
       R"({"allowed":true,"connected":true,"connecting":true})", 200,
       R"({"state":"connected","label":"Connected","detail":"Automation commands can reach the local Corvane bridge."})"},
      {"bridge reachable", "/api/session/bridge-summary", R"({"allowed":true,"healthReachable":true})", 200,
       R"({"state":"connecting","label":"Connecting","detail":"Local bridge is up; waiting for the extension websocket handshake."})"},
      {"bridge connecting", "/api/session/bridge-summary", R"({"allowed":true,"connecting":true})", 200,
       R"({"state":"connecting","label":"Connecting","detail":"Waiting for the local bridge websocket to come online."})"},
      {"bridge down", "/api/session/bridge-summary", R"({"allowed":true})", 200,
       R"({"state":"disconnected","label":"Disconnected","detail":"Start the local Corvane bridge to restore automation and session checks."})"},
      {"bridge flag as text", "/api/session/bridge-summary", R"({"allowed":"true"})", 400, kBadBody},
      {"unreachable health", "/api/session/session-summary",
       R"({"allowed":true,"configured":true,"connected":true,"healthError":"timeout"})", 200,
       R"({"state":"pending","tone":"warning","title":"Health Signal Unavailable","detail":"The bridge transport is connected, but the local health endpoint was not reachable to confirm the session state.",)"
       R"("reason":"timeout","meta":"Session state is withheld until the local bridge health endpoint responds.","source":"bridge-health-unreachable"})"},
      {"session flag as text", "/api/session/session-summary", R"({"allowed":"x"})", 400, kBadBody},
      {"meta of one blank", "/api/session/session-meta",
       R"({"meta":" ","lastVerifiedAt":"2025-03-05T16:07:09Z"})", 200, R"({"meta":" "})"},
      {"meta of nothing", "/api/session/session-meta", "{}", 200,
       R"({"meta":"Status comes from the local bridge surface only."})"},
      {"repair of null", "/api/session/summarize-repair", "null", 200,
       R"({"message":"Repair completed with unknown state. Refresh checks to confirm readiness.","tone":"warning"})"},
      {"repair follow-up", "/api/session/summarize-repair", R"({"issues":[{"detail":"Host key missing."}]})",
       200, R"({"message":"Repair needs follow-up: Host key missing.","tone":"warning"})"},
      {"repair number", "/api/session/summarize-repair", "1", 400, kBadBody},
      {"health of null", "/api/session/has-runtime-health", "null", 200, R"({"ready":false})"},
      {"health ready", "/api/session/has-runtime-health",
       R"({"settings":{"allowConnection":true},"actions":{"canOpenControlTab":true},"bridge":{"state":"connected"}})",
       200, R"({"ready":true})"},
      {"over the cap", "/api/session/humanize-token",
       R"({"value":")" + std::string(kStandardBodyCap, 'a') + R"("})", 400, kBadBody},
  };
  // Settings merge over defaults: null yields all defaults, and the text "false" where a boolean
  // belongs is ignored, keeping true, though other routes refuse wrong-typed flags with 400.
  // Transport URLs are trimmed. The artifact maps Darwin to macos, ARM64 to arm64, Win32 to
  // windows and x86_64 to x64 and appends "#runtime-helper-<os>-<arch>" to the base URL, while
  // Linux gets a 200 carrying an error.
  for (const auto& c : cases) {
    // Onboarding status uses the nested "onboarding" object when there is one: it is kept as
    // posted, missing timestamps become "", and top-level keys are dropped. Otherwise the
    // top-level map itself is normalized, keeping "onboarding":"x".
    SCOPED_TRACE(c.name);
    // Counts must be exact int64 integers: 1.5, 1e2, and 9223372036854775808, one past the int64
    // maximum, are all refused.
    auto r = call(c.path, c.body);
    // The bridge summary is decided in order. Not allowed is blocked even when connected, then
    // connected, then a reachable health endpoint, then connecting, else disconnected; for
    // example, allowed plus connected plus connecting answers connected.
    EXPECT_EQ(r.status, c.status);
    // Session meta echoes a non-empty meta such as " " unchanged. Repair of null is a warning with
    // unknown state, and issue details are appended to the follow-up message. Runtime health is
    // not ready for null and is ready for a connected bridge with connection allowed and a control
    // tab that can open.
    EXPECT_EQ(r.body, std::string(c.want) + "\n");
    // The over-the-cap row wraps kStandardBodyCap letters in JSON, so the body passes the cap and
    // is refused with the same decode error.
    EXPECT_EQ(r.get("Content-Type"), "application/json");
  }
}

// Keys come out in sorted order. The privacy note's text is left unchecked between this prefix and
// the session tail searched for below.
TEST(SessionRoutes, InitialStatusIsAMap) {
  auto r = call("/api/session/initial-status", "", "GET");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with(
      R"({"actions":{"canDisconnect":false,"canOpenControlTab":false,"canReconnect":false},)"
      R"("bridge":{"detail":"Waiting for the local Corvane bridge status flow.","label":"Checking","state":"connecting"},)"
      R"("checkedAt":null,"cloudTransport":null,)"
      R"("control":{"controlGroups":0,"controlTabs":0,"controlledTabs":0,"controlledWindows":0},"privacyNote":")"))
      << r.body;
  EXPECT_NE(
      r.body.find(
          R"("lastVerifiedAt":null,"meta":"Session state comes from the local bridge health payload.",)"
          R"("state":"checking","title":"Checking runtime health...","tone":"muted"},)"
          R"("settings":{"allowConnection":true,"allowStandaloneWindows":false,"keepControlTabOpen":true,)"
          R"("playSounds":true,"preserveTabsOnCleanup":false,"showOverlay":true}})"),
      std::string::npos)
      << r.body;
}

// The answer is an object with the single key "css" holding the overlay style sheet.
TEST(SessionRoutes, IndicatorStyleSheet) {
  auto r = call("/api/session/indicator-css", "", "GET");
  ASSERT_EQ(r.status, 200);
  auto v = base::ParseJSON(r.body);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 1u);
  const std::string css = (*v)["css"].get<std::string>();
  // The ids, classes and animation names are what the extension's overlay markup relies on.
  const std::string_view rules[] = {
      "#__cv_shell {",
      "#__cv_hud {",
      "#__cv_frame {",
      "#__cv_frame::before,\n#__cv_frame::after {",
      "#__cv_frame::before {",
      "#__cv_frame::after {",
      "#__cv_overlay {",
      "#__cv_overlay::before {",
      ".__cv_badge {",
      ".__cv_dot {",
      ".__cv_copy {",
      ".__cv_title {",
      ".__cv_action {",
      ".__cv_button {",
      ".__cv_button:hover {",
      "@media (max-width: 640px)",
      "@keyframes cv-edge-breathe",
      "@keyframes cv-edge-drift",
      "@keyframes cv-badge-pulse",
      "@keyframes cv-frame-pulse",
  };
  // Each search starts past the previous match, so a rule that is missing, or moved ahead of an
  // earlier one, fails.
  std::size_t last = 0;
  for (auto m : rules) {
    SCOPED_TRACE(m);
    auto at = css.find(m, last);  // the rules come in their order
    ASSERT_NE(at, std::string::npos);
    last = at + m.size();
  }
  // These values are checked anywhere in the sheet, regardless of order.
  for (auto value :
       {"z-index: 2147483645;", "--cv-accent-rgb: 168, 85, 247;", "--cv-edge-depth: 6px;",
        "pointer-events: auto;", "cv-edge-breathe 7.2s ease-in-out infinite",
        "cv-edge-drift 8.6s ease-in-out infinite alternate", "width: min(310px, calc(100vw - 12px));"}) {
    EXPECT_NE(css.find(value), std::string::npos) << value;
  }
  // Equal counts of opening and closing braces are a rough check that no rule block is left open;
  // nesting is not verified.
  std::size_t open = 0, close = 0;
  for (char ch : css) {
    open += ch == '{';
    close += ch == '}';
  }
  EXPECT_EQ(open, close);
}

}  // namespace
}  // namespace corvane::bridge
