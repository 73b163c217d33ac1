// Tool calls on the real binary, over HTTP with Server-Sent Events ("start") and over standard
// input and output ("serve"), against the fake extension: every outcome of a call, the packing of
// results, slot routing, snapshot baselines, optimizer counts and the checkpoints line.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "e2e/support/core.hpp"
#include "e2e/support/fake_extension.hpp"
#include "e2e/support/http_poster.hpp"
#include "e2e/support/mcp_client.hpp"
#include "e2e/support/process.hpp"

namespace corvane::e2e {
namespace {

constexpr std::string_view kSecret = "e2e-tool-call-secret";

enum class Transport { Http, Stdio };

// The JSON-RPC answer of one call: a result object, or an error.
struct Outcome {
  std::optional<base::Json> result;
  int code = 0;
  std::string message;

  // The "content" items of a result; empty when there is none.
  base::Json content() const {
    return result && result->contains("content") ? (*result)["content"] : base::Json();
  }
  // The text of a result that holds exactly one text item.
  std::optional<std::string> onlyText() const {
    base::Json items = content();
    if (!items.is_array() || items.size() != 1 || items[0].value("type", "") != "text") return std::nullopt;
    return items[0]["text"].get<std::string>();
  }
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  if (o.result) return os << "result " << *base::Write(*o.result);
  return os << "error " << o.code << " " << o.message;
}

class ToolCall : public ::testing::TestWithParam<Transport> {
 protected:
  bool http() const { return GetParam() == Transport::Http; }

  void SetUp() override {
    auto core = StartCore(home_, {.args = {http() ? "start" : "serve"},
                                  .secret = std::string(kSecret),
                                  .env = {{"CORVANE_SAFE_MODE_OVERRIDE_TOKEN", std::nullopt}}});
    ASSERT_TRUE(core) << core.error().message();
    core_ = std::move(core->proc);
    wsPort_ = core->wsPort;
    httpPort_ = core->httpPort;
    ASSERT_TRUE(ext_.connectWithHello(static_cast<std::uint16_t>(wsPort_)));
    ASSERT_TRUE(core_->WaitForStderr("extension authenticated")) << core_->Stderr();
    if (http()) {
      auto s = SseStream::Open(httpPort_, auth());
      ASSERT_TRUE(s) << s.error().message();
      sse_ = std::move(*s);
      poster_ = std::make_unique<HttpPoster>(httpPort_);
    }
  }

  void TearDown() override { stopCore(); }

  void stopCore() {
    if (!core_ || stopped_) return;
    stopped_ = true;
    sse_.reset();
    ext_.close();
    if (http()) core_->Interrupt();
    else core_->CloseStdin();
    EXPECT_EQ(core_->Wait(), 0) << core_->Stderr();
  }

  HeaderList auth() const { return {{"Authorization", "Bearer " + std::string(kSecret)}}; }

  std::string sessionID() const {
    return http() ? sse_->sessionID() : "stdio-" + std::to_string(core_->pid());
  }

  // One "tools/call" with the raw params text; waits for the answer with this call's id.
  Outcome call(std::string_view paramsJSON, std::chrono::milliseconds timeout = kDefaultWait) {
    const int id = ++lastID_;
    std::string msg = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                      R"(,"method":"tools/call","params":)" + std::string(paramsJSON) + "}";
    std::optional<std::string> line;
    if (http()) {
      auto posted = poster_->post(sse_->messagesPath(), auth(), msg);
      if (!posted || posted->status != 202) {
        ADD_FAILURE() << "post: " << (posted ? posted->body : posted.error().message());
        return {};
      }
      while (auto ev = sse_->nextEvent(timeout)) {
        auto parsed = base::ParseJSON(ev->data);
        if (parsed && (*parsed)["id"] == id) {
          line = ev->data;
          break;
        }
      }
    } else {
      if (!core_->Write(msg + "\n")) {
        ADD_FAILURE() << "stdin closed";
        return {};
      }
      line = core_->NextStdoutLine(timeout);
    }
    if (!line) {
      ADD_FAILURE() << "no answer to call " << id << "\n" << core_->Stderr();
      return {};
    }
    auto answer = base::ParseJSON(*line);
    if (!answer || (*answer)["id"] != id || (*answer)["jsonrpc"] != "2.0") {
      ADD_FAILURE() << "bad answer: " << *line;
      return {};
    }
    Outcome o;
    if (answer->contains("result")) {
      o.result = (*answer)["result"];
    } else {
      o.code = (*answer)["error"]["code"].get<int>();
      o.message = (*answer)["error"]["message"].get<std::string>();
    }
    return o;
  }
  Outcome call(std::string_view tool, std::string_view argumentsJSON) {
    return call(R"({"name":")" + std::string(tool) + R"(","arguments":)" + std::string(argumentsJSON) + "}");
  }

  // The log prefix of this transport's lines ("tool call" or "stdio tool call").
  std::string prefix() const { return http() ? "tool call" : "stdio tool call"; }
  // Waits (bounded) for text on the core's standard error: the answer can arrive before the line.
  bool logged(std::string_view text) const { return core_->WaitForStderr(text); }
  // Stops the core and returns all it wrote to standard error; only then is a missing line missing.
  std::string wholeLog() {
    stopCore();
    return core_->Stderr();
  }

  TempDir home_;
  int wsPort_ = 0, httpPort_ = 0;
  std::unique_ptr<Process> core_;
  FakeExtension ext_{std::string(kSecret)};
  std::unique_ptr<SseStream> sse_;
  std::unique_ptr<HttpPoster> poster_;
  int lastID_ = 0;
  bool stopped_ = false;
};

INSTANTIATE_TEST_SUITE_P(Transports, ToolCall, ::testing::Values(Transport::Http, Transport::Stdio),
                         [](const auto& info) { return info.param == Transport::Http ? "Http" : "Stdio"; });

// Refusals before the extension is asked: none of them reaches it.
TEST_P(ToolCall, RefusalsBeforeTheExtension) {
  const std::string guard =
      "safe mode blocked a potential Deploy action. Set CORVANE_SAFE_MODE_OVERRIDE_TOKEN and pass "
      "overrideToken to "
      "proceed.";
  const std::string noSelector = "selector is required. Provide a non-empty string value for selector.";
  const std::string badURLAdvice = "Provide a valid URL starting with http://, https://, about:, or chrome:.";
  struct Case {
    std::string name, params;
    int httpCode;         // 0: answered as a result
    std::string message;  // the error's text (the result's "error" over HTTP)
    std::string httpLog;  // logged over HTTP only
  };
  const Case cases[] = {
      {"unknown tool", R"({"name":"corvane_nope","arguments":{}})", -32602, "Unknown tool: corvane_nope",
       "unknown tool: corvane_nope"},
      {"name not a text", R"({"name":7})", -32602, "Unknown tool: ", "unknown tool: \n"},
      {"guard refusal", R"({"name":"corvane_click","arguments":{"selector":"#deploy-now"}})", -32000, guard,
       "tool call corvane_click guard blocked: " + guard},
      {"validation failure", R"({"name":"corvane_click","arguments":{"selector":"  "}})", 0, noSelector,
       "tool call corvane_click validation failed: " + noSelector},
      {"validation failure without arguments", R"({"name":"corvane_click"})", 0, noSelector,
       "tool call corvane_click validation failed: " + noSelector},
      // The agent is told of its own URL as it sent it; the log keeps the URL without its secrets.
      {"validation failure naming a URL with secrets",
       R"({"name":"corvane_navigate","arguments":{"url":"h.example/p?token=SECRET&x=1#access_token=S2"}})", 0,
       "Invalid URL format: h.example/p?token=SECRET&x=1#access_token=S2. " + badURLAdvice,
       "tool call corvane_navigate validation failed: Invalid URL format: h.example/p?x=1. " + badURLAdvice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = call(c.params);
    if (http() && c.httpCode == 0) {
      ASSERT_TRUE(o.result) << o;
      auto text = o.onlyText();
      ASSERT_TRUE(text) << o;
      EXPECT_EQ(base::ParseJSON(*text), (base::Json{{"error", c.message}, {"success", false}})) << *text;
    } else {
      EXPECT_FALSE(o.result) << o;
      EXPECT_EQ(o.code, http() ? c.httpCode : -32000);
      EXPECT_EQ(o.message, c.message);
    }
    if (http()) {
      EXPECT_TRUE(core_->WaitForStderr(c.httpLog)) << core_->Stderr();
    }
  }
  EXPECT_TRUE(ext_.requests().empty());
  if (http()) {
    // The journal's "audit: " line of the refused navigate: after it, nothing more of that call is logged.
    EXPECT_TRUE(core_->WaitForStderr(R"("url":"h.example/p?x=1")")) << core_->Stderr();
    EXPECT_EQ(core_->Stderr().find("SECRET"), std::string::npos) << core_->Stderr();
  } else {
    const std::string log = wholeLog();
    for (std::string_view line : {"unknown tool", "guard blocked", "validation failed"}) {
      EXPECT_EQ(log.find(line), std::string::npos) << line;
    }
  }
}

// A verified reply, packed per transport: re-written JSON with HTML escaping over HTTP, the bytes
// as the extension sent them over stdio.
TEST_P(ToolCall, PlainResultsArePackedPerTransport) {
  struct Case {
    std::string name;
    std::string result;  // the raw "result" the fake sends; empty: none
    std::string httpText, stdioText;
  };
  const Case cases[] = {
      {"less-than sign and blanks", R"({ "success": true, "note": "a<b & c>d", "tabs": [ 3, 1 ] })",
       R"({"success":true,"note":"a\u003cb \u0026 c\u003ed","tabs":[3,1]})",
       R"({ "success": true, "note": "a<b & c>d", "tabs": [ 3, 1 ] })"},
      {"success false is still a result", R"({"success":false,"error":"no tab"})",
       R"({"success":false,"error":"no tab"})", R"({"success":false,"error":"no tab"})"},
      {"no result", "", "null", ""},
      {"null result is a value", "null", "null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ext_.onAction("listTabs", FakeReply::Result(c.result));
    const std::size_t before = ext_.requests().size();
    Outcome o = call("corvane_list_tabs", "{}");
    ASSERT_TRUE(o.result) << o;
    EXPECT_EQ(o.result->size(), 1u) << o;  // "content" and nothing else
    EXPECT_EQ(o.onlyText(), http() ? c.httpText : c.stdioText) << o;
    ASSERT_TRUE(ext_.waitForRequests(before + 1));
    const auto req = ext_.requests().back();
    EXPECT_EQ(req.action, "listTabs");
    EXPECT_TRUE(req.signatureValid);
    EXPECT_EQ(req.params.value("sessionId", ""), sessionID());
  }
  EXPECT_TRUE(logged(prefix() +
                     ": corvane_list_tabs \u2192 extension action: listTabs (session=" + sessionID() + ")"))
      << core_->Stderr();
  EXPECT_TRUE(logged(prefix() + " corvane_list_tabs response received (")) << core_->Stderr();
}

TEST_P(ToolCall, ScreenshotPacking) {
  const base::Json caption = {{"text", "Tab: Start <page>\nURL: https://example.com/a?b=1"},
                              {"type", "text"}};
  auto image = [](std::string data, std::string_view mimeType = "image/png") {
    return base::Json{{"data", std::move(data)}, {"mimeType", mimeType}, {"type", "image"}};
  };
  auto reply = [](std::string_view success, std::string_view dataUrl) {
    return R"({"success":)" + std::string(success) + R"(,"dataUrl":")" + std::string(dataUrl) +
           R"(","tabTitle":"Start <page>","tabUrl":"https://example.com/a?b=1"})";
  };
  const std::string failed = R"({ "success": false, "error": "capture <failed>" })";
  const std::string wrongType = R"({"success":"yes","dataUrl":"data:,QQ=="})";
  // Long enough that it goes out from where it lies in the reply.
  std::string large;
  for (std::size_t i = 0; large.size() < (1u << 20); ++i) large += "iVBO+/w="[i % 8];
  struct Case {
    std::string name, result;
    base::Json content;
  };
  const Case cases[] = {
      {"data URL", reply("true", "data:image/png;base64,iVBORw0KGgo="),
       base::Json::array({image("iVBORw0KGgo="), caption})},
      // The image is named by the type its data URL names, when that is one of four; else PNG.
      {"JPEG data URL", reply("true", "data:image/jpeg;base64,/9j/4AA="),
       base::Json::array({image("/9j/4AA=", "image/jpeg"), caption})},
      {"WebP data URL", reply("true", "data:image/webp;base64,UklGRg=="),
       base::Json::array({image("UklGRg==", "image/webp"), caption})},
      {"GIF data URL in capitals", reply("true", "DATA:IMAGE/GIF;base64,R0lGOA=="),
       base::Json::array({image("R0lGOA==", "image/gif"), caption})},
      {"escaped JPEG data URL", reply("true", R"(data:image\/jpeg;base64,\/9j\/4AA=)"),
       base::Json::array({image("/9j/4AA=", "image/jpeg"), caption})},
      {"another image type", reply("true", "data:image/bmp;base64,Qk0="),
       base::Json::array({image("Qk0="), caption})},
      {"large JPEG image", reply("true", "data:image/jpeg;base64," + large),
       base::Json::array({image(large, "image/jpeg"), caption})},
      {"no comma", reply("true", "iVBORw0KGgo="), base::Json::array({image("iVBORw0KGgo="), caption})},
      {"escaped data URL", reply("true", R"(data:image\/png;base64,iVBO\/w=)"),
       base::Json::array({image("iVBO/w="), caption})},
      {"comma last", reply("true", "data:image/png;base64,"), base::Json::array({image(""), caption})},
      {"large image", reply("true", "data:image/png;base64," + large),
       base::Json::array({image(large), caption})},
      {"success false", failed, base::Json::array({{{"text", failed}, {"type", "text"}}})},
      {"not decodable as a screenshot", wrongType,
       base::Json::array({{{"text", wrongType}, {"type", "text"}}})},
      {"no result", "", base::Json::array({{{"text", ""}, {"type", "text"}}})},
      {"null result", "null", base::Json::array({{{"text", "null"}, {"type", "text"}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ext_.onAction("screenshot", FakeReply::Result(c.result));
    Outcome o = call("corvane_screenshot", "{}");
    ASSERT_TRUE(o.result) << o;
    EXPECT_EQ(o.content(), c.content) << o;
  }
}

// The extension never answers: the call fails with the link's time-out after about 30 seconds.
TEST_P(ToolCall, ExtensionTimeOut) {
  ext_.onAction("listTabs", FakeReply::NoAnswer());
  const auto t0 = std::chrono::steady_clock::now();
  Outcome o = call(R"({"name":"corvane_list_tabs","arguments":{}})", std::chrono::seconds(45));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(o.result) << o;
  EXPECT_EQ(o.code, -32000);
  EXPECT_EQ(o.message, "extension command timeout after 30s");
  EXPECT_GE(took, std::chrono::seconds(29));
  EXPECT_LT(took, std::chrono::seconds(40));
  const std::string failedLine = "tool call corvane_list_tabs failed: extension command timeout after 30s";
  if (http()) {
    EXPECT_TRUE(logged(failedLine)) << core_->Stderr();
  }
  // The road is free again afterwards.
  ext_.onAction("listTabs", FakeReply::Result(R"({"success":true})"));
  Outcome next = call("corvane_list_tabs", "{}");
  EXPECT_EQ(next.onlyText(), R"({"success":true})") << next;
  if (!http()) {
    EXPECT_EQ(wholeLog().find(failedLine), std::string::npos);
  }
}

TEST_P(ToolCall, CreatedSlotRoutesTheSessionsNextCall) {
  ext_.onAction(
      "createSlot",
      FakeReply::Result(R"({"success":true,"slotName":"  work ","tabId":12,"windowId":0,"groupId":0})"));
  ASSERT_TRUE(call("corvane_create_slot", R"({"slotName":"work"})").result);
  // Before any slot reply nothing was routed; the create call itself carried no tab.
  ASSERT_TRUE(ext_.waitForRequests(1));
  EXPECT_FALSE(ext_.requests()[0].params.contains("tabId"));

  struct Case {
    std::string name, arguments;
    base::Json tabId, windowId, ownerKey;  // null: absent
  };
  const Case cases[] = {
      {"no owner key: the session's current slot", "{}", 12, 0, nullptr},
      {"owner key: its own current slot, none", R"({"ownerKey":"  agent-7 "})", nullptr, nullptr, "agent-7"},
      {"numeric slotOwnerKey falls back to ownerKey", R"({"slotOwnerKey":5,"ownerKey":" k "})", nullptr,
       nullptr, "k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = ext_.requests().size();
    ASSERT_TRUE(call("corvane_list_tabs", c.arguments).result);
    ASSERT_TRUE(ext_.waitForRequests(before + 1));
    const base::Json params = ext_.requests().back().params;
    EXPECT_EQ(params.value("tabId", base::Json()), c.tabId) << *base::Write(params);
    EXPECT_EQ(params.value("windowId", base::Json()), c.windowId) << *base::Write(params);
    EXPECT_EQ(params.value("ownerKey", base::Json()), c.ownerKey) << *base::Write(params);
    EXPECT_EQ(params.value("sessionId", ""), sessionID());
  }
}

// The snapshot reply becomes the baseline; the diff is answered locally; the metrics count only
// the calls that reached the extension and were answered.
TEST_P(ToolCall, SnapshotBaselineDiffAndMetrics) {
  // No baseline yet: a validation failure.
  Outcome early = call("corvane_snapshot_diff", R"({"after":{"url":"https://a.test/"}})");
  const std::string noBaseline =
      "No \"before\" snapshot provided and no stored snapshot found for this session. Take a snapshot first "
      "or "
      "provide both before and after.";
  if (http()) {
    ASSERT_TRUE(early.onlyText()) << early;
    EXPECT_EQ(base::ParseJSON(*early.onlyText()), (base::Json{{"error", noBaseline}, {"success", false}}));
  } else {
    EXPECT_EQ(early.code, -32000);
    EXPECT_EQ(early.message, noBaseline);
  }

  ext_.onAction(
      "snapshot",
      FakeReply::Result(R"({"success":true,"url":"https://a.test/","title":"Before","pageText":"one\ntwo",)"
                        R"("buttons":[{"tag":"button","text":"Go","locator":{"recommended":"#go"}}]})"));
  ASSERT_TRUE(call("corvane_snapshot", "{}").result);
  ASSERT_TRUE(call("corvane_list_tabs", "{}").result);
  ASSERT_TRUE(ext_.waitForRequests(2));
  const std::size_t sent = ext_.requests().size();

  Outcome diff =
      call("corvane_snapshot_diff",
           R"({"after":{"url":"https://a.test/","title":"After","pageText":"one\nthree","buttons":[]}})");
  auto text = diff.onlyText();
  ASSERT_TRUE(text) << diff;
  auto d = base::ParseJSON(*text);
  ASSERT_TRUE(d) << *text;
  EXPECT_EQ((*d)["success"], true);
  EXPECT_EQ((*d)["noChanges"], false);
  EXPECT_EQ((*d)["url"], nullptr);
  EXPECT_EQ((*d)["title"], (base::Json{{"before", "Before"}, {"after", "After"}}));
  EXPECT_EQ((*d)["elements"]["buttons"]["removed"],
            base::Json::array({{{"tag", "button"}, {"role", nullptr}, {"text", "Go"}, {"selector", "#go"}}}));
  EXPECT_EQ((*d)["textDiff"]["addedLines"], base::Json::array({"three"}));
  EXPECT_EQ((*d)["textDiff"]["removedLines"], base::Json::array({"two"}));

  // Neither local result went to the extension.
  Outcome metrics = call("corvane_get_optimizer_metrics", "{}");
  ASSERT_TRUE(metrics.onlyText()) << metrics;
  auto m = base::ParseJSON(*metrics.onlyText());
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["success"], true);
  EXPECT_EQ((*m)["metrics"]["totalCalls"], 2) << *metrics.onlyText();
  EXPECT_EQ((*m)["metrics"]["snapshotCount"], 1);
  EXPECT_EQ((*m)["metrics"]["screenshotCount"], 0);
  EXPECT_EQ(ext_.requests().size(), sent);
}

// A snapshot reply's result replaces the baseline: a null result with an empty one, an absent
// result not at all.
TEST_P(ToolCall, SnapshotResultNullOrAbsent) {
  struct Case {
    std::string name, result;
    std::string wantBefore;  // the URL the next diff starts from
  };
  const Case cases[] = {
      {"null result stores an empty baseline", "null", ""},
      {"absent result keeps the old baseline", "", "https://old.test/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ext_.onAction("snapshot", FakeReply::Result(R"({"success":true,"url":"https://old.test/"})"));
    ASSERT_TRUE(call("corvane_snapshot", "{}").result);
    ext_.onAction("snapshot", FakeReply::Result(c.result));
    ASSERT_TRUE(call("corvane_snapshot", "{}").result);
    Outcome diff =
        call("corvane_snapshot_diff", R"({"after":{"url":"https://new.test/"},"storeAfter":false})");
    ASSERT_TRUE(diff.onlyText()) << diff;
    auto d = base::ParseJSON(*diff.onlyText());
    ASSERT_TRUE(d) << *diff.onlyText();
    EXPECT_EQ((*d)["url"], (base::Json{{"before", c.wantBefore}, {"after", "https://new.test/"}}))
        << *diff.onlyText();
  }
}

TEST_P(ToolCall, CheckpointsLineAfterTypingNotAfterClicking) {
  ASSERT_TRUE(call("corvane_click", R"({"selector":"#go"})").result);
  ASSERT_TRUE(call("corvane_type_text", R"({"selector":"#q","text":"hello"})").result);
  EXPECT_TRUE(core_->WaitForStderr(prefix() + " corvane_type_text visual checkpoints: map[status:captured]"))
      << core_->Stderr();
  EXPECT_EQ(wholeLog().find("corvane_click visual checkpoints"), std::string::npos) << core_->Stderr();
}

}  // namespace
}  // namespace corvane::e2e
