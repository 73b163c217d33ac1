// The log-file endpoints on the real binary, whose shared secret comes from its file in the data
// directory: a request that names that file is refused as a path outside the directory is, no
// listing or pruning of other files' siblings counts or removes it, and the server starts again after.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/json.hpp"
#include "e2e/support/core.hpp"
#include "e2e/support/mcp_client.hpp"
#include "e2e/support/process.hpp"

namespace corvane::e2e {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Quoted(const fs::path& p) { return *base::Write(base::Json(base::PathText(p))); }

TEST(LogFiles, TheSharedSecretFileIsNeverRenamedPrunedOrCounted) {
  TempDir home;
  const fs::path data = home.path() / ".corvane";
  fs::create_directories(data);
  const fs::path secretFile = data / "corvane.shared.json";
  const std::string secret = R"({"sharedSecret":"e2e-log-files-secret"})";
  std::ofstream(secretFile, std::ios::binary) << secret;
  // Files whose siblings the secret file would be: "corvane." and "corvane.shared." start its name.
  std::ofstream(data / "corvane") << "x";
  std::ofstream(data / "corvane.shared") << "x";
  std::ofstream(data / "corvane.shared.zzz") << "x";

  // The secret comes from the file, as it does for a user.
  auto started = StartCore(home, {.args = {"start"}, .secret = std::nullopt});
  ASSERT_TRUE(started) << started.error().message();
  Core core = std::move(*started);
  auto post = [&](std::string_view route, const std::string& body) {
    auto r = HttpCall(core.httpPort, "POST", route, {{"Content-Type", "application/json"}}, body);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : HttpReply{};
  };

  const std::string refused = "{\"error\":\"path not allowed\"}\n";
  for (std::string_view route : {"/api/audit/rotate-if-needed", "/api/audit/list-files"}) {
    SCOPED_TRACE(route);
    HttpReply r = post(route, R"({"basePath":)" + Quoted(secretFile) + R"(,"maxSizeBytes":1,"maxFiles":1})");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, refused);
  }
  HttpReply verified = post("/api/audit/verify-integrity", R"({"filePath":)" + Quoted(secretFile) + "}");
  EXPECT_EQ(verified.status, 403);
  EXPECT_EQ(verified.body, refused);

  const fs::path bound = fs::canonical(data);
  HttpReply listed = post("/api/audit/list-files", R"({"basePath":)" + Quoted(data / "corvane") + "}");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, R"({"files":[)" + Quoted(bound / "corvane") + "," +
                             Quoted(bound / "corvane.shared") + "," + Quoted(bound / "corvane.shared.zzz") +
                             "]}\n");
  HttpReply rotated =
      post("/api/audit/rotate-if-needed",
           R"({"basePath":)" + Quoted(data / "corvane.shared") + R"(,"maxSizeBytes":1,"maxFiles":1})");
  EXPECT_EQ(rotated.status, 200) << rotated.body;
  EXPECT_EQ(ReadAll(secretFile), secret);

  core.proc->Interrupt();
  ASSERT_EQ(core.proc->Wait(), 0) << core.proc->Stderr();
  auto again = StartCore(home, {.args = {"start"}, .secret = std::nullopt});
  ASSERT_TRUE(again) << again.error().message();
  again->proc->Interrupt();
  EXPECT_EQ(again->proc->Wait(), 0) << again->proc->Stderr();
}

}  // namespace
}  // namespace corvane::e2e
