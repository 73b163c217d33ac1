/*
 * Tests the guard helpers: which tool names belong to each guarded set, which safe-mode keyword a
 * call hits, how the override token is compared, and how a slot session key is chosen. It then
 * drives preflightToolGuards with the override-token environment variable set, blank or unset,
 * checking both the refusal text and whether the slot note reaches the log. A fixture saves that
 * variable before each test and restores it afterwards, so cases that change it do not leak into
 * other tests. The guard HTTP endpoints are called through a shared helper after confirming each
 * uses the Open contract.
 */
#include "bridge/guards_constants.hpp"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "bridge/http.hpp"
#include "support/api_call.hpp"
#include "support/portable.hpp"

namespace corvane::bridge {
namespace {

TEST(ToolSets, Membership) {
  // The set sizes are pinned, so adding or removing a tool from any set breaks this test. The
  // table then checks names one by one.
  EXPECT_EQ(mutationCapableTools.size(), 5u);
  EXPECT_EQ(safeModeGuardedTools.size(), 3u);
  EXPECT_EQ(editMutationTools.size(), 3u);
  EXPECT_EQ(slotRequiredTools.size(), 14u);
  struct Case {
    std::string_view tool;
    bool mutation, safeMode, edit, slot;
  };
  const Case cases[] = {
      {"corvane_click", true, true, true, true},
      {"corvane_double_click", true, true, true, true},
      {"corvane_evaluate", true, true, false, true},
      {"corvane_type_text", true, false, true, true},
      {"corvane_press_key", true, false, false, true},
      {"corvane_hover", false, false, false, true},
      {"corvane_resolve_row_value_input", false, false, false, true},
      {"corvane_list_tabs", false, false, false, false},
      {"Corvane_click", false, false, false, false},
      {"corvane_click ", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(IsMutationCapableTool(c.tool), c.mutation);
    EXPECT_EQ(IsSafeModeGuardedTool(c.tool), c.safeMode);
    EXPECT_EQ(IsEditMutationTool(c.tool), c.edit);
    EXPECT_EQ(IsSlotRequiredTool(c.tool), c.slot);
  }
}

TEST(SafeModeKeywords, LabelsAndOrder) {
  struct Case {
    std::string_view tool, selector, code, label;
    bool submitDeploy;  // IsSubmitDeployAction(tool, selector)
  };
  // Expected behaviour, case by case. Keywords in the selector match in any case. "redeploy" and
  // "submit_btn" yield no label yet still count as submit/deploy. "create services" matches with
  // no space or mixed blanks, but not with _ or -. Code that contains "sync" only inside a longer
  // word ("asynchronous") gets no label. When the selector and the code name different keywords,
  // the expected label is Sync. type_text and hover are never labelled.
  const Case cases[] = {
      {"corvane_click", "button.deploy-now", "", "Deploy", true},
      {"corvane_click", "#redeploy", "", "", true},
      {"corvane_click", "#DEPLOY", "", "Deploy", true},
      {"corvane_click", ".create_services", "", "Create Services", false},
      {"corvane_click", ".create-services", "", "Create Services", false},
      {"corvane_click", "Create Services", "", "Create Services", true},
      {"corvane_click", "createservices", "", "Create Services", true},
      {"corvane_click", "create\t\n services", "", "Create Services", true},
      {"corvane_click", "#submit_btn", "", "", true},
      {"corvane_double_click", "form [type=submit]", "", "Submit", true},
      {"corvane_click", "button.sync", "deploy()", "Sync", true},
      {"corvane_click", "", "submit()", "Submit", false},
      {"corvane_evaluate", "", "await sync(data)", "Sync", false},
      {"corvane_evaluate", "", "asynchronous()", "", false},
      {"corvane_click", ".asynchronous", "", "", true},
      {"corvane_type_text", "deploy", "deploy", "", false},
      {"corvane_hover", "submit", "", "", false},
      {"corvane_click", "#save", "return 1", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + std::string(c.selector) + " | " + std::string(c.code));
    EXPECT_EQ(FindSafeModeDeniedKeyword(c.tool, c.selector, c.code), c.label);
    // IsSubmitDeployAction looks only at the tool and the selector. That is why click with the
    // code "submit()" and an empty selector is labelled Submit but still returns false here.
    EXPECT_EQ(IsSubmitDeployAction(c.tool, c.selector), c.submitDeploy);
  }
}

TEST(SafeModeOverrideToken, Matching) {
  struct Case {
    std::string_view given, expected;
    bool want;
  };
  // An empty value on either side never matches, even two empties. Otherwise the match must be
  // exact and case-sensitive, with no prefix match.
  const Case cases[] = {{"", "tok", false},   {"tok", "", false},    {"", "", false},
                        {"tok", "tok", true}, {"tok", "toK", false}, {"tok", "token", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.given) + "/" + std::string(c.expected));
    EXPECT_EQ(HasMatchingSafeModeOverrideToken(c.given, c.expected), c.want);
  }
}

TEST(ResolveSlotSessionKey, OwnerSessionDefault) {
  struct Case {
    std::string_view session, owner, want;
  };
  // Both inputs are trimmed. A non-blank owner key wins with the "owner:" prefix. Otherwise a
  // non-blank session gives "session:". When both are blank, the fixed default key is used.
  const Case cases[] = {
      {"", "k", "owner:k"},
      {"s1", " k ", "owner:k"},
      {"s1", "", "session:s1"},
      {" s1 ", "s1", "session:s1"},
      {"  ", " ", "__bridge_default_slot_session__"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.session) + "/" + std::string(c.owner));
    EXPECT_EQ(ResolveSlotSessionKey(c.session, c.owner), c.want);
  }
}

class PreflightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the value only if the variable exists, so TearDown can tell a restore from an unset.
    if (const char* v = std::getenv(kVar)) saved_ = v;
  }
  void TearDown() override {
    if (saved_) corvane::test::SetEnv(kVar, saved_->c_str());
    else corvane::test::UnsetEnv(kVar);
  }
  // Logger sink: ctx must point to a std::string, and each line is appended to it unchanged.
  static void Capture(void* ctx, std::string_view line) { static_cast<std::string*>(ctx)->append(line); }

  static constexpr const char* kVar = "CORVANE_SAFE_MODE_OVERRIDE_TOKEN";
  std::optional<std::string> saved_;
};

TEST_F(PreflightTest, SafeModeAndSlotNote) {
  const std::string setVar =
      "safe mode blocked a potential Deploy action. Set CORVANE_SAFE_MODE_OVERRIDE_TOKEN and pass "
      "overrideToken to "
      "proceed.";
  const std::string badToken =
      "safe mode blocked a potential Deploy action. Provide a valid overrideToken to proceed.";
  struct Case {
    std::string_view name;
    std::optional<std::string> env;
    std::string tool, args, want;  // want empty: allowed
    bool slotNote;                 // refused calls stop before the note
  };
  // Expected outcomes. With the variable unset or blank, a keyword hit asks for the variable to be
  // set. With it set, a wrong, blank or non-text token gets the "valid overrideToken" refusal.
  // Blanks around both the token and the setting are ignored. A non-text selector is skipped
  // rather than refused. A null argument value is accepted.
  const Case cases[] = {
      {"no setting", std::nullopt, "corvane_click", R"({"selector":".deploy"})", setVar, false},
      {"blank setting", "  \t", "corvane_click", R"({"selector":".deploy"})", setVar, false},
      {"matching token, blanks ignored", " s3cret ", "corvane_click",
       R"({"selector":".deploy","overrideToken":"\ts3cret  "})", "", true},
      {"other token", "s3cret", "corvane_click", R"({"selector":".deploy","overrideToken":"guess"})",
       badToken, false},
      {"blank token", "s3cret", "corvane_click", R"({"selector":".deploy","overrideToken":"   "})", badToken,
       false},
      {"token not text", "s3cret", "corvane_click", R"({"selector":".deploy","overrideToken":5})", badToken,
       false},
      {"selector not text", std::nullopt, "corvane_click", R"({"selector":["deploy"]})", "", true},
      {"code checked for evaluate", std::nullopt, "corvane_evaluate", R"j({"code":"deploy()"})j", setVar,
       false},
      {"no keyword, token ignored", std::nullopt, "corvane_click",
       R"({"selector":"#ok","overrideToken":"x"})", "", true},
      {"no arguments", std::nullopt, "corvane_double_click", "null", "", true},
      {"type text not inspected", std::nullopt, "corvane_type_text",
       R"({"selector":"deploy","text":"deploy"})", "", true},
      {"not slot bound", std::nullopt, "corvane_list_tabs", "{}", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env) corvane::test::SetEnv(kVar, c.env->c_str());
    else corvane::test::UnsetEnv(kVar);
    std::string log;
    base::Logger logger(&PreflightTest::Capture, &log);
    // value() throws if the arguments are not valid JSON. Every case string here parses, "null"
    // included.
    auto st = preflightToolGuards(logger, c.tool, base::ParseJSON(c.args).value());
    // An allowed call maps to an empty string so it compares against an empty want.
    EXPECT_EQ(st ? std::string() : st.error().message(), c.want);
    std::string note =
        "preflight: tool " + c.tool + " requires slot selection (enforcement deferred to extension)";
    // The slot note is expected only when the guards pass and the tool needs a slot, so a refused
    // call logs no note.
    EXPECT_EQ(log.find(note) != std::string::npos, c.slotNote) << log;
    // The token value must never be written to the log, whether it matched or not.
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
  }
}

// The helper takes the body before the method, the reverse of this function's parameters.
Response Call(std::string_view path, std::string method, std::string body) {
  test_support::ExpectContract(path, Contract::Open);
  return test_support::CallApiRoute(path, std::move(body), std::move(method));
}

TEST(GuardEndpoints, Answers) {
  struct Case {
    std::string_view path, method;
    std::string body, want;
  };
  // Open routes answer 200 for any method here: GET, PUT and OPTIONS alike. find-safe-mode-denied
  // does not consult overrideToken and reports no label as blocked false. resolve-slot-key with no
  // fields falls back to the default key.
  const Case cases[] = {
      {"/api/guards/is-submit-deploy", "POST", R"({"toolName":"corvane_click","selector":"#redeploy"})",
       "{\"result\":true}\n"},
      {"/api/guards/is-submit-deploy", "GET", R"({"toolName":"corvane_hover","selector":"#deploy"})",
       "{\"result\":false}\n"},
      {"/api/guards/find-safe-mode-denied", "POST",
       R"({"toolName":"corvane_click","selector":"a.sync","code":"deploy"})",
       "{\"label\":\"Sync\",\"blocked\":true}\n"},
      {"/api/guards/find-safe-mode-denied", "PUT", R"({"toolName":"corvane_click","overrideToken":"x"})",
       "{\"label\":\"\",\"blocked\":false}\n"},
      {"/api/guards/resolve-slot-key", "POST", R"({"sessionId":"s1","slotOwnerKey":"k"})",
       "{\"key\":\"owner:k\"}\n"},
      {"/api/guards/resolve-slot-key", "POST", "{}", "{\"key\":\"__bridge_default_slot_session__\"}\n"},
      {"/api/guards/is-slot-required", "POST", R"({"toolName":"corvane_snapshot"})", "{\"required\":true}\n"},
      {"/api/guards/is-slot-required", "OPTIONS", "{}", "{\"required\":false}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    Response r = Call(c.path, std::string(c.method), c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want);
  }
  // Unparseable, empty or wrongly typed bodies get a 400 whose error message is specific, not the
  // generic invalid-body text the dispatch routes use.
  for (std::string_view path : {"/api/guards/is-slot-required", "/api/guards/resolve-slot-key"}) {
    SCOPED_TRACE(path);
    for (std::string body : {"not json", "", R"({"toolName":1,"sessionId":1})"}) {
      Response r = Call(path, "POST", body);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body.rfind("{\"error\":\"", 0), 0u) << r.body;
      EXPECT_NE(r.body, "{\"error\":\"invalid request body\"}\n");
    }
  }
}

}  // namespace
}  // namespace corvane::bridge
