// The HTTP port's own rules on the real binary: health, unknown paths, the redirect of unclean
// paths, and which origins the "/api/" routes serve.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.hpp"
#include "e2e/support/core.hpp"
#include "e2e/support/mcp_client.hpp"
#include "e2e/support/process.hpp"
#include "support/portable.hpp"

namespace corvane::e2e {
namespace {

class HttpPort : public ::testing::Test {
 protected:
  void SetUp() override {
    // The extension id set here is the one the origin cases below admit as "the extension"; with
    // an empty readyLine, readiness is confirmed afterwards by waiting for the HTTP port to open.
    auto started = StartCore(home, {.secret = "http-port-secret",
                                    .env = {{"CORVANE_EXTENSION_ID", "abcdefghijklmnopabcdefghijklmnop"}},
                                    .readyLine = ""});
    ASSERT_TRUE(started) << started.error().message();
    core = std::move(started->proc);
    port = started->httpPort;
    // The core's standard error is printed on failure, so a core that quit early shows why.
    ASSERT_TRUE(WaitForHttpPort(port)) << core->Stderr();
  }
  // Only a core that is still running is interrupted, and it must then exit with status 0, so a
  // crash while shutting down fails the test.
  void TearDown() override {
    if (core && !core->Exited()) {
      core->Interrupt();
      EXPECT_EQ(core->Wait(), 0) << core->Stderr();
    }
  }
  // A fresh home for every test, so nothing one test writes under it is seen by the next.
  TempDir home;
  int port = 0;
  std::unique_ptr<Process> core;
};

TEST_F(HttpPort, HealthAndUnknownPaths) {
  auto r = HttpCall(port, "GET", "/", {}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto v = base::ParseJSON(r->body);
  ASSERT_TRUE(v) << r->body;
  EXPECT_EQ((*v)["activeSessions"], 0);
  EXPECT_EQ((*v)["extensionConnected"], false);
  EXPECT_EQ((*v)["runtime"], "native");
  EXPECT_EQ((*v)["source"], "bridge-health");
  EXPECT_EQ((*v)["version"], "4.0.2");
  // Six keys in all: the five pinned above and one left unchecked here, so an added or lost key
  // fails the test.
  EXPECT_EQ(v->size(), 6u);
  // No Origin was sent, so the health answer must carry no CORS header at all.
  EXPECT_FALSE(r->header("Access-Control-Allow-Origin"));

  struct Case {
    std::string name, method, target, origin;
    int status;
    std::string body;
  };
  // Each case is sent once. A closing slash makes "/sse" an unknown path. HEAD is refused on
  // health with an empty body. A foreign origin is refused with 403 even on a path that would
  // otherwise be 404. OPTIONS on any path answers 200 with nothing in the body.
  const Case cases[] = {
      {"unknown api path", "POST", "/api/nope/nothing", "", 404, "404 page not found\n"},
      {"closing slash", "GET", "/sse/", "", 404, "404 page not found\n"},
      {"HEAD on health", "HEAD", "/", "", 405, ""},
      {"foreign origin on an unknown path", "GET", "/x", "http://evil.test", 403, "forbidden origin\n"},
      {"OPTIONS on an unknown path", "OPTIONS", "/x", "", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList h;
    // An empty origin leaves the header out entirely; a blank one made of spaces is a separate
    // case, in the test of the "/api/" routes.
    if (!c.origin.empty()) h.push_back({"Origin", c.origin});
    auto got = HttpCall(port, c.method, c.target, h, {});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body, c.body);
  }
}

// The log-file routes wait on the disk off the network threads and still answer on the port; many
// at once must all come back.
TEST_F(HttpPort, LogFileRoutesAnswerFromTheDiskPool) {
  // The log file lies in the data directory under the core's home, which is where the log-file
  // routes accept paths.
  std::filesystem::create_directories(home.path() / ".corvane");
  const std::string file = (home.path() / ".corvane" / "a.log").string();
  // Two JSON lines, so a good answer reports a lineCount of 2.
  std::ofstream(file) << "{\"a\":1}\n{\"b\":2}\n";
  base::Json body = {{"filePath", file}};
  std::vector<std::thread> callers;
  // One slot per thread, so no two threads write the same string.
  std::vector<std::string> answers(16);
  for (auto& a : answers) {
    // Each thread writes only through its own slot pointer. It reads port and body by reference,
    // which stays valid because every thread is joined before the test returns.
    callers.emplace_back([&, out = &a] {
      auto r = HttpCall(port, "POST", "/api/audit/verify-integrity", {}, *base::Write(body));
      *out = r ? std::to_string(r->status) + " " + r->body : r.error().message();
    });
  }
  for (auto& t : callers) t.join();
  // A transport failure leaves its error message in the slot, so a lost answer fails here with the
  // reason shown.
  for (const auto& a : answers) EXPECT_EQ(a, "200 {\"lineCount\":2,\"valid\":true}\n");
}

// A home whose name is not ASCII: the shared secret comes from the file under it, and a log-file
// tool takes a path under it.
TEST(HttpPortHome, ANonAsciiHomeHoldsTheSecretAndTheLogs) {
  // The home is made a subfolder of this temporary folder so that it can be given a non-ASCII
  // name.
  TempDir root;
  // The name is given as UTF-8 bytes and converted to the platform's path form, so the folder on
  // disk really has a non-ASCII name.
  const std::filesystem::path home = root.path() / base::PathFromUTF8("Jos\xc3\xa9");
  std::filesystem::create_directories(home / ".corvane");
  // The secret is written to this file before the start, and StartCore is given no secret, so the
  // core can only have it from this file.
  std::ofstream(home / ".corvane" / "corvane.shared.json") << R"({"sharedSecret":"jose-secret"})";
  std::ofstream(home / ".corvane" / "a.log") << "{\"a\":1}\n";
  auto core = StartCore(home, {});
  ASSERT_TRUE(core) << core.error().message();

  // Being admitted with the file's secret shows the core read the file under the non-ASCII home.
  auto admitted = SseStream::Open(core->httpPort, {{"Authorization", "Bearer jose-secret"}});
  EXPECT_TRUE(admitted) << admitted.error().message() << "\n" << core->proc->Stderr();
  // A different bearer must still be refused, so the admission above was not open to any token.
  auto refused = HttpCall(core->httpPort, "GET", "/sse", {{"Authorization", "Bearer other"}}, {});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  // The non-ASCII path travels as JSON text, so the core must map it back to the very same file.
  base::Json body = {{"filePath", test::Text(home / ".corvane" / "a.log")}};
  auto r = HttpCall(core->httpPort, "POST", "/api/audit/verify-integrity", {}, *base::Write(body));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200) << r->body;
  // The file holds one line, so lineCount is 1.
  EXPECT_EQ(r->body, "{\"lineCount\":1,\"valid\":true}\n");

  admitted = base::Fail("closed");  // the stream ends before the core
  core->proc->Interrupt();
  EXPECT_EQ(core->proc->Wait(), 0) << core->proc->Stderr();
}

TEST_F(HttpPort, UncleanPathsRedirectWithTheirQuery) {
  // Cleaning drops "a/..", collapses "//" and removes "./", which leaves "/api/mcp/tool-names";
  // the query "?x=1" is carried over to Location unchanged.
  auto r = HttpCall(port, "GET", "/a/../api//mcp/./tool-names?x=1", {}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->header("Location").value_or(""), "/api/mcp/tool-names?x=1");
}

TEST_F(HttpPort, ApiRoutesServeOnlyLocalPagesAndTheExtension) {
  struct Case {
    std::string name, origin;
    int status;
  };
  const Case cases[] = {
      {"no origin", "", 200},
      {"local page", "http://localhost:3000", 200},
      {"the extension", "chrome-extension://abcdefghijklmnopabcdefghijklmnop", 200},
      {"blank origin counts as none", "   ", 200},
      {"another extension", "chrome-extension://hbfmlaeockgjpnidcfhbeoamlgkjpcne", 403},
      {"a web page", "https://evil.test", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList h;
    if (!c.origin.empty()) h.push_back({"Origin", c.origin});
    // The route is only a carrier for the origin check: an admitted origin gets 200 with this
    // body.
    auto r = HttpCall(port, "POST", "/api/bridge/is-mutation-tool", h, R"({"toolName":"corvane_click"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    // A refusal gets the plain-text body. Every admitted case, including no Origin and a blank
    // one, gets the wildcard allow-origin header instead of its own origin echoed.
    if (c.status == 403) {
      EXPECT_EQ(r->body, "forbidden origin\n");
    } else {
      EXPECT_EQ(r->header("Access-Control-Allow-Origin").value_or(""), "*");
    }
  }
  // A GET with no Origin at all still meets the method check on this POST route.
  auto wrong = HttpCall(port, "GET", "/api/bridge/is-mutation-tool", {}, {});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 405);
  EXPECT_EQ(wrong->body, "method not allowed\n");
}

}  // namespace
}  // namespace corvane::e2e
