#include "bridge/session_popup_helpers.hpp"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "bridge/http.hpp"
#include "session/status.hpp"
#include "support/api_call.hpp"
#include "support/portable.hpp"

namespace corvane::bridge {
namespace {

Response post(std::string_view path, std::string body) {
  return test_support::CallApiRoute(path, std::move(body), "POST");
}

const std::string kBadBody = "{\"error\":\"invalid request body\"}\n";

// The labels keep the offset written in the text, whatever the machine's zone is.
class PopupTimeLabel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    corvane::test::SetEnv("TZ", "EST5EDT,M3.2.0,M11.1.0");  // needs no zone database
    tzset();
  }
  void TearDown() override {
    if (saved_) corvane::test::SetEnv("TZ", saved_->c_str());
    else corvane::test::UnsetEnv("TZ");
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(PopupTimeLabel, KeepsTheWrittenOffset) {
  struct Case {
    std::string_view value, fallback, want;
  };
  const Case cases[] = {
      {"2025-03-05T16:07:09.5+02:00", "", "Mar 5, 2025 4:07 PM"},
      {"2025-03-05T16:07:09Z", "", "Mar 5, 2025 4:07 PM"},
      {"2025-01-01T00:05:00-05:00", "", "Jan 1, 2025 12:05 AM"},
      {"2025-12-31T12:59:59Z", "", "Dec 31, 2025 12:59 PM"},
      {"2025-07-04T09:03:00.123456789+05:30", "", "Jul 4, 2025 9:03 AM"},
      {"2025-03-05T16:07:09", "", "2025-03-05T16:07:09"},  // no zone: not RFC 3339
      {"yesterday", "unknown", "yesterday"},
      {"  ", "", "  "},
      {" 2025-03-05T16:07:09Z", "", " 2025-03-05T16:07:09Z"},
      {"", "", "Not yet"},
      {"", "unknown", "unknown"},
      {"", "  ", "  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " | " + std::string(c.fallback));
    EXPECT_EQ(FormatTimestampLabel(c.value, c.fallback), c.want);
  }
}

TEST_F(PopupTimeLabel, Milestones) {
  struct Case {
    std::string_view name, first, mcp, completed, want;
  };
  const Case cases[] = {
      {"none", "", "", "", "No onboarding milestones recorded yet for this profile."},
      {"only completed", "", "", "2025-03-05T16:07:09Z", "Completed Mar 5, 2025 4:07 PM"},
      {"all three", "2025-03-01T08:00:00Z", "2025-03-02T13:30:00+01:00", "2025-03-05T16:07:09Z",
       "First opened Mar 1, 2025 8:00 AM \xC2\xB7 MCP verified Mar 2, 2025 1:30 PM \xC2\xB7 Completed Mar 5, "
       "2025 4:07 PM"},
      {"not a time is shown as is", "soon", "", "", "First opened soon"},
      {"blanks count as present", " ", "", "x", "First opened   \xC2\xB7 Completed x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildMilestones(c.first, c.mcp, c.completed), c.want);
  }
}

TEST(PopupSetupEntry, FirstMatchingRow) {
  struct Case {
    std::string_view name;
    SetupEntryInput in;
    std::string_view state, pill, secondary;
  };
  const Case cases[] = {
      {"empty is paused", {}, "paused", "Paused", "Open Onboarding"},
      {"paused wins over everything",
       {.bridgeState = "connected",
        .sessionState = "needs-setup",
        .connectionAllowed = false,
        .mcpReady = true,
        .runtimeReady = true},
       "paused",
       "Paused",
       "Open Onboarding"},
      {"needs-setup wins over ready",
       {.sessionState = "needs-setup", .connectionAllowed = true, .mcpReady = true, .runtimeReady = true},
       "needs-setup",
       "Needs Setup",
       "Open Setup Checklist"},
      {"Needs-Setup is not tested",
       {.sessionState = "Needs-Setup", .connectionAllowed = true},
       "onboarding",
       "Onboarding",
       "Open setup checklist"},
      {"ready whatever the bridge",
       {.bridgeState = "disconnected", .connectionAllowed = true, .mcpReady = true, .runtimeReady = true},
       "ready",
       "Ready",
       "Review Onboarding"},
      {"finalize",
       {.bridgeState = "connected", .connectionAllowed = true, .mcpReady = true},
       "finalize",
       "Finalize",
       "Open setup checklist"},
      {"Connected is not connected",
       {.bridgeState = "Connected", .connectionAllowed = true, .mcpReady = true},
       "onboarding",
       "Onboarding",
       "Open setup checklist"},
      {"connected without mcp",
       {.bridgeState = "connected", .connectionAllowed = true, .runtimeReady = true},
       "onboarding",
       "Onboarding",
       "Open setup checklist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupEntryResult r = bridge::ComputeSetupEntryState(c.in);
    EXPECT_EQ(r.entryState, c.state);
    EXPECT_EQ(r.entryPill, c.pill);
    EXPECT_EQ(r.secondaryLabel, c.secondary);
    EXPECT_FALSE(r.entryDetail.empty());
  }
}

TEST(PopupSetupEntry, RouteWritesEveryFieldInOrder) {
  Response r = post(
      "/api/popup/compute-setup-entry",
      R"({"connectionAllowed":true,"mcpReady":true,"bridgeState":"connected","completedAt":"2025-03-05T16:07:09Z"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"entryState\":\"finalize\",\"entryTone\":\"warning\",\"entryPill\":\"Finalize\","
            "\"entryTitle\":\"Mark onboarding complete after your final check\","
            "\"entryDetail\":\"Bridge and MCP look good. Confirm checklist completion to finalize first-run "
            "setup.\","
            "\"primaryLabel\":\"Complete Setup\",\"secondaryLabel\":\"Open setup checklist\","
            "\"milestones\":\"Completed Mar 5, 2025 4:07 PM\"}\n");

  r = post("/api/popup/compute-setup-entry", "{}");
  EXPECT_EQ(r.body,
            "{\"entryState\":\"paused\",\"entryTone\":\"muted\",\"entryPill\":\"Paused\","
            "\"entryTitle\":\"Resume Corvane to continue setup\","
            "\"entryDetail\":\"Corvane Power is off. Turn it on to restore bridge checks and continue "
            "onboarding.\","
            "\"primaryLabel\":\"Resume Corvane\",\"secondaryLabel\":\"Open Onboarding\","
            "\"milestones\":\"No onboarding milestones recorded yet for this profile.\"}\n");
}

TEST(PopupControlPanel, States) {
  const std::string blocked =
      "Standalone popup/app windows stay blocked unless you explicitly enable standalone-window access.";
  const std::string optIn =
      "Standalone popup/app windows are opt-in and still require Corvane control groups before automation "
      "can run.";
  struct Case {
    std::string_view name;
    ControlPanelInput in;
    std::string_view pill, tone;
    std::string detail;
    std::string_view cleanup;
    std::string standalone;
  };
  const Case cases[] = {
      {"live",
       {.bridgeState = "connected", .allowConnection = true},
       "Live",
       "good",
       "Corvane is attached. Only tabs inside Corvane control groups are automatable. " + blocked,
       "Cleanup is active: tabs moved out of Corvane groups are no longer controllable...",
       blocked},
      {"waiting with standalone",
       {.bridgeState = "Connected", .allowConnection = true, .allowStandaloneWindows = true},
       "Waiting",
       "warning",
       "Corvane is allowed to connect, but the local bridge is not attached yet. " + optIn,
       "Cleanup remains active during reconnects...",
       optIn},
      {"paused though connected",
       {.bridgeState = "connected", .allowConnection = false},
       "Paused",
       "muted",
       "Corvane is turned off locally. Turn Corvane Power on to reconnect.",
       "Cleanup is enforcing pause mode...",
       blocked},
      {"paused keeps the standalone policy",
       {.allowStandaloneWindows = true},
       "Paused",
       "muted",
       "Corvane is turned off locally. Turn Corvane Power on to reconnect.",
       "Cleanup is enforcing pause mode...",
       optIn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControlPanelResult r = bridge::ComputeControlPanelState(c.in);
    EXPECT_EQ(r.pill, c.pill);
    EXPECT_EQ(r.tone, c.tone);
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(r.cleanupMessage, c.cleanup);
    EXPECT_EQ(r.standalonePolicy, c.standalone);
  }
}

TEST(PopupControlPanel, RouteCountsAndBadBodies) {
  Response r = post("/api/popup/compute-control-panel", "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"pill\":\"Paused\",\"tone\":\"muted\","
            "\"detail\":\"Corvane is turned off locally. Turn Corvane Power on to reconnect.\","
            "\"metaSummary\":\"0 controlled tab(s) across 0 controlled window(s). 0 control group(s), 0 "
            "control tab(s).\","
            "\"masterPower\":\"Automation is paused for this browser profile.\","
            "\"standalonePolicy\":\"Standalone popup/app windows stay blocked unless you explicitly enable "
            "standalone-window access.\","
            "\"cleanupMessage\":\"Cleanup is enforcing pause mode...\"}\n");

  r = post(
      "/api/popup/compute-control-panel",
      R"({"allowConnection":true,"controlledTabs":-1,"controlledWindows":9223372036854775807,"controlGroups":3,"controlTabs":null})");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(
      r.body.find("\"metaSummary\":\"-1 controlled tab(s) across 9223372036854775807 controlled window(s). "
                  "3 control group(s), 0 control tab(s).\""),
      std::string::npos)
      << r.body;
  EXPECT_NE(
      r.body.find("\"masterPower\":\"Automation is enabled for this browser profile and stays limited to "
                  "Corvane control groups.\""),
      std::string::npos);

  for (std::string_view body : {R"({"controlledTabs":1.5})", R"({"controlledTabs":1e2})",
                                R"({"controlledTabs":"1"})", R"({"controlledTabs":9223372036854775808})",
                                R"({"allowConnection":"true"})", R"({"bridgeState":1})", "", "[]"}) {
    SCOPED_TRACE(body);
    Response bad = post("/api/popup/compute-control-panel", std::string(body));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, kBadBody);
  }
  Response bad = post("/api/popup/compute-setup-entry", R"({"mcpReady":1})");
  EXPECT_EQ(bad.status, 400);
}

TEST(PopupOnboarding, NormalizeRoute) {
  auto status = [](std::string_view completed, std::string_view first, std::string_view last,
                   std::string_view mcpAt, std::string_view method, std::string_view lastError,
                   std::string_view completedAt, std::string_view updatedAt) {
    return "{\"completed\":" + std::string(completed) + ",\"firstOpenedAt\":\"" + std::string(first) +
           "\",\"lastOpenedAt\":\"" + std::string(last) + "\",\"mcpValidatedAt\":\"" + std::string(mcpAt) +
           "\",\"mcpValidationMethod\":\"" + std::string(method) + "\",\"mcpValidationLastError\":\"" +
           std::string(lastError) + "\",\"completedAt\":\"" + std::string(completedAt) +
           "\",\"updatedAt\":\"" + std::string(updatedAt) + "\"}\n";
  };
  const std::string empty = status("false", "", "", "", "", "", "", "");
  struct Case {
    std::string_view name;
    std::string body, want;
  };
  const Case cases[] = {
      {"null", "null", empty},
      {"empty object", "{}", empty},
      {"wrong type leaves only that field empty", R"({"completed":"yes","updatedAt":"t"})",
       status("false", "", "", "", "", "", "", "t")},
      {"wrong type after good fields",
       R"({"firstOpenedAt":"a","lastOpenedAt":5,"completedAt":"c","completed":true})",
       status("true", "a", "", "", "", "", "c", "")},
      {"nested onboarding object is used",
       R"({"completedAt":"outer","onboarding":{"completed":true,"mcpValidationMethod":"live-ping"}})",
       status("true", "", "", "", "live-ping", "", "", "")},
      {"nested text is not an object", R"({"onboarding":"x","completedAt":"t"})",
       status("false", "", "", "", "", "", "t", "")},
      {"letter case folded", R"({"FirstOpenedAt":"f","MCPVALIDATIONLASTERROR":"e"})",
       status("false", "f", "", "", "", "e", "", "")},
      {"null value and unknown keys", R"({"updatedAt":null,"extra":[1,2],"lastOpenedAt":"<l&>"})",
       status("false", "", "\\u003cl\\u0026\\u003e", "", "", "", "", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = post("/api/popup/normalize-onboarding", c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want);
  }
  for (std::string_view body : {"[]", "\"x\"", "3", "", "{"}) {
    SCOPED_TRACE(body);
    Response bad = post("/api/popup/normalize-onboarding", std::string(body));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, kBadBody);
  }

  Response def = post("/api/popup/build-default-onboarding", "not json at all");
  EXPECT_EQ(def.status, 200);
  EXPECT_EQ(def.body, empty);
}

TEST(PopupHealthChecks, AllThreeMustHold) {
  const std::string good =
      R"({"settings":{"allowConnection":true},"actions":{"canOpenControlTab":true},"bridge":{"state":"connected"}})";
  struct Case {
    std::string_view name;
    std::string body;
    bool want;
  };
  const Case cases[] = {
      {"all hold", good, true},
      {"null", "null", false},
      {"empty", "{}", false},
      {"text true",
       R"({"settings":{"allowConnection":"true"},"actions":{"canOpenControlTab":true},"bridge":{"state":"connected"}})",
       false},
      {"capital state",
       R"({"settings":{"allowConnection":true},"actions":{"canOpenControlTab":true},"bridge":{"state":"Connected"}})",
       false},
      {"no control tab",
       R"({"settings":{"allowConnection":true},"actions":{"canOpenControlTab":false},"bridge":{"state":"connected"}})",
       false},
      {"settings a list",
       R"({"settings":[true],"actions":{"canOpenControlTab":true},"bridge":{"state":"connected"}})", false},
      {"state a number",
       R"({"settings":{"allowConnection":true},"actions":{"canOpenControlTab":true},"bridge":{"state":1}})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = post("/api/popup/has-health-checks", c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want ? "{\"healthy\":true}\n" : "{\"healthy\":false}\n");
  }
  for (std::string_view body : {"[]", "true", ""}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(post("/api/popup/has-health-checks", std::string(body)).status, 400);
  }
}

TEST(PopupInitialStatus, DeclaredOrderWithSortedMaps) {
  const InitialStatus s = BuildInitialStatus();
  const std::string want =
      "{\"bridge\":{\"detail\":\"Waiting for the local Corvane bridge status flow.\",\"label\":\"Checking\","
      "\"state\":\"connecting\"},"
      "\"session\":{\"detail\":" +
      base::Write(s.session["detail"]).value() +
      ",\"lastVerifiedAt\":null,\"meta\":\"Session state comes from the local bridge health payload.\","
      "\"state\":\"checking\",\"title\":\"Checking runtime health...\",\"tone\":\"muted\"},"
      "\"checkedAt\":null,\"cloudTransport\":null,"
      "\"settings\":{\"allowConnection\":true,\"allowStandaloneWindows\":false,\"keepControlTabOpen\":true,"
      "\"playSounds\":true,\"preserveTabsOnCleanup\":false,\"showOverlay\":true},"
      "\"control\":{\"controlGroups\":0,\"controlTabs\":0,\"controlledTabs\":0,\"controlledWindows\":0},"
      "\"actions\":{\"canDisconnect\":false,\"canOpenControlTab\":false,\"canReconnect\":false},"
      "\"privacyNote\":" +
      base::Write(base::Json(s.privacyNote)).value() + "}\n";
  Response r = post("/api/popup/build-initial-status", "ignored");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(post("/api/popup/build-initial-status", "").body, want);
  // Both generations hold the same values.
  EXPECT_EQ(base::ParseJSON(r.body).value(), session::BuildInitialStatus());
  EXPECT_FALSE(s.privacyNote.empty());
  EXPECT_FALSE(s.session["detail"].get<std::string>().empty());
}

TEST(PopupRoutes, Contracts) {
  struct Case {
    std::string_view path;
    Contract contract;
  };
  const Case cases[] = {
      {"/api/popup/build-default-onboarding", Contract::BodilessPost},
      {"/api/popup/normalize-onboarding", Contract::Standard},
      {"/api/popup/compute-setup-entry", Contract::Standard},
      {"/api/popup/compute-control-panel", Contract::Standard},
      {"/api/popup/has-health-checks", Contract::Standard},
      {"/api/popup/build-initial-status", Contract::BodilessPost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const ApiRoute* route = test_support::FindApiRoute(c.path);
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->contract, c.contract);
    EXPECT_TRUE(MethodAllowed(route->contract, "POST"));
    EXPECT_FALSE(MethodAllowed(route->contract, "GET"));
  }
  // A body over the cap does not decode.
  std::string big = "{\"bridgeState\":\"" + std::string(kStandardBodyCap, 'a') + "\"}";
  EXPECT_EQ(post("/api/popup/compute-control-panel", big).status, 400);
}

}  // namespace
}  // namespace corvane::bridge
