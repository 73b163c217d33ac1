// The extension's probes of a running core on the real binary: it reads the core's own SSE stream
// and health answer back through the probe endpoints, and fetches the replay player page.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json.hpp"
#include "e2e/support/core.hpp"
#include "e2e/support/mcp_client.hpp"
#include "e2e/support/process.hpp"

namespace corvane::e2e {
namespace {

// The secret the core is started with; the SSE stream below presents it as a bearer token.
constexpr std::string_view kSecret = "probes-secret";

class Probes : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty ready line StartCore returns as soon as the process is up, so the port wait on
    // the next lines is what makes the core reachable before a test body runs.
    auto started = StartCore(home, {.secret = std::string(kSecret), .readyLine = ""});
    ASSERT_TRUE(started) << started.error().message();
    core = std::move(started->proc);
    port = started->httpPort;
    ASSERT_TRUE(WaitForHttpPort(port)) << core->Stderr();
  }
  // Only a core that is still running is interrupted, and it must then exit with status 0, so an
  // unclean shutdown fails the test.
  void TearDown() override {
    if (core && !core->Exited()) {
      core->Interrupt();
      EXPECT_EQ(core->Wait(), 0) << core->Stderr();
    }
  }
  // Posts JSON to a probe route with a 30-second limit and returns the parsed reply. A transport
  // or parse failure is recorded and gives a JSON null, so the caller's checks then fail. A
  // non-200 status is recorded too, but its body is still parsed.
  base::Json Post(std::string_view path, const base::Json& body) {
    auto r = HttpCall(port, "POST", path, {}, base::Write(body).value(), std::chrono::seconds(30));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return nullptr;
    EXPECT_EQ(r->status, 200) << r->body;
    auto v = base::ParseJSON(r->body);
    EXPECT_TRUE(v) << r->body;
    return v ? *v : base::Json(nullptr);
  }
  TempDir home;
  int port = 0;
  std::unique_ptr<Process> core;
};

TEST_F(Probes, ReadTheCoresOwnStreamAndHealth) {
  auto stream = SseStream::Open(port, {{"Authorization", "Bearer " + std::string(kSecret)}});
  ASSERT_TRUE(stream) << stream.error().message();
  // The bytes the stream client has read so far go in as the buffer. The core's first event on a
  // new stream must come back parsed as "endpoint".
  auto parsed = Post("/api/mcp/parse-sse", {{"buffer", (*stream)->bytes()}});
  ASSERT_TRUE(parsed["events"].is_array()) << parsed;
  ASSERT_GE(parsed["events"].size(), 1u) << parsed;
  EXPECT_EQ(parsed["events"][0]["event"], "endpoint");
  // The endpoint event's data is passed back through the extract route, which must find the same
  // session id the stream client reports.
  auto id = Post("/api/mcp/extract-session-id", {{"endpointData", parsed["events"][0]["data"]}});
  EXPECT_EQ(id["sessionId"], (*stream)->sessionID());

  // the core's health answer carries no "status", so the extension's shape check refuses it
  auto health = HttpCall(port, "GET", "/", {}, {});
  ASSERT_TRUE(health);
  // value() requires the core's health body to be JSON; the route then judges its shape.
  auto verdict = Post("/api/preflight/validate-health", base::ParseJSON(health->body).value());
  EXPECT_EQ(verdict["valid"], false);

  auto config = HttpCall(port, "POST", "/api/preflight/config", {}, {});
  ASSERT_TRUE(config);
  // The exact bytes are compared, trailing newline included.
  EXPECT_EQ(config->body, "{\"timeoutMs\":750}\n");
}

TEST_F(Probes, PlayerPageForAnyMethodAndALargeArtifact) {
  base::Json events = base::Json::array();
  // 3000 events of 400 characters each make 1.2 MB of text alone, which puts the body over the
  // limit checked below.
  for (int i = 0; i < 3000; ++i) {
    events.push_back(
        {{"sequence", i + 1}, {"kind", "type"}, {"offsetMs", i * 10}, {"text", std::string(400, 'x')}});
  }
  const std::string body =
      base::Write(base::Json{{"artifact", {{"events", events}}}, {"title", "Big"}}).value();
  ASSERT_GT(body.size(), 1048576u);  // past the standard cap: this route reads its body whole
  // The same body must render the page whether it comes with POST or GET.
  for (std::string_view method : {"POST", "GET"}) {
    SCOPED_TRACE(method);
    auto r = HttpCall(port, method, "/api/replay/player-html", {}, body, std::chrono::seconds(60));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type").value_or(""), "text/html; charset=utf-8");
    EXPECT_FALSE(r->header("Access-Control-Allow-Origin"));
    EXPECT_NE(r->body.find("<title>Big</title>"), std::string::npos);
    // The page carries the artifact inside it, so it is larger than the request that sent it.
    EXPECT_GT(r->body.size(), body.size());
  }
  // An events object in place of an array is refused with 400 and a fixed error body.
  auto bad = HttpCall(port, "POST", "/api/replay/player-html", {}, R"({"artifact":{"events":{}}})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "{\"error\":\"artifact must be a replay artifact object with an events array\"}\n");
}

}  // namespace
}  // namespace corvane::e2e
