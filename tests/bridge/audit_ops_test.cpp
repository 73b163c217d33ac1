#include "bridge/audit_ops.hpp"

#include <stdlib.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "bridge/http.hpp"
#include "support/api_call.hpp"
#include "support/portable.hpp"

namespace corvane::bridge {
namespace {

namespace fs = std::filesystem;

// A temporary home with an empty data directory; HOME points at it for the test's length.
class AuditOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path tmpl = corvane::test::MakeTempDir("corvane-auditops");
    root = fs::canonical(tmpl);
    home = root / "home";
    data = home / ".corvane";
    outside = root / "outside";
    fs::create_directories(data);
    fs::create_directories(outside);
    if (const char* h = std::getenv(corvane::test::kHomeVar)) oldHome = h;
    corvane::test::SetEnv(corvane::test::kHomeVar, corvane::test::Text(home));
    oldCwd = fs::current_path();
  }
  void TearDown() override {
    fs::current_path(oldCwd);
    corvane::test::SetEnv(corvane::test::kHomeVar, oldHome);
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  static void write(const fs::path& p, std::string_view content) {
    std::ofstream f(p, std::ios::binary);
    f << content;
  }
  // The path as a JSON string (Windows paths hold backslashes).
  static std::string quoted(const fs::path& p) { return nlohmann::json(corvane::test::Text(p)).dump(); }
  static std::string inner(const fs::path& p) {
    std::string q = quoted(p);
    return q.substr(1, q.size() - 2);
  }

  static Response post(std::string_view path, std::string body) {
    return test_support::CallApiRoute(path, std::move(body), "POST");
  }

  static std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root, home, data, outside, oldCwd;
  std::string oldHome;
};

constexpr std::string_view kList = "/api/audit/list-files";
constexpr std::string_view kVerify = "/api/audit/verify-integrity";
constexpr std::string_view kRotate = "/api/audit/rotate-if-needed";

TEST_F(AuditOpsTest, PathsAreConfinedToTheDataDirectory) {
  write(data / "audit.log", "{}\n");
  write(outside / "secret.log", "{}\n");
  if (auto st = corvane::test::MakeSymlink(outside / "secret.log", data / "escape.log"); !st)
    GTEST_SKIP() << "cannot make symbolic links here: " << st.error().message();
  ASSERT_TRUE(corvane::test::MakeSymlink(outside, data / "outdir", true));
  fs::create_directories(home / ".corvane-evil");
  write(home / ".corvane-evil" / "a.log", "{}\n");

  struct Case {
    std::string_view name;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"a file inside", R"({"basePath":)" + quoted(data / "audit.log") + "}", 200},
      {"a file not there yet", R"({"basePath":)" + quoted(data / "new.log") + "}", 200},
      {"dot segments that stay inside", R"({"basePath":)" + quoted(data / "x" / ".." / "audit.log") + "}",
       200},
      {"the data directory itself", R"({"basePath":)" + quoted(data) + "}", 403},
      {"the data directory with a slash", R"({"basePath":")" + inner(data) + R"(/"})", 403},
      {"a look-alike sibling", R"({"basePath":)" + quoted(home / ".corvane-evil" / "a.log") + "}", 403},
      {"climbing out", R"({"basePath":)" + quoted(data / ".." / ".." / "outside" / "secret.log") + "}", 403},
      {"an absolute path elsewhere", R"({"basePath":"/etc/passwd"})", 403},
      {"a link pointing out", R"({"basePath":)" + quoted(data / "escape.log") + "}", 403},
      {"a file under a linked directory", R"({"basePath":)" + quoted(data / "outdir" / "secret.log") + "}",
       403},
      {"a missing parent directory", R"({"basePath":)" + quoted(data / "nodir" / "a.log") + "}", 403},
      {"a NUL byte", R"({"basePath":")" + inner(data / "audit.log") + R"(\u0000/x"})", 403},
      {"a relative path outside", R"({"basePath":"relative.log"})", 403},
      {"blank", R"({"basePath":"  "})", 400},
      {"missing", "{}", 400},
      {"wrong type", R"({"basePath":1})", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post(kList, c.body).status, c.status);
  }

  // The endpoints never show the detailed reason.
  Response r = post(kVerify, R"({"filePath":"/etc/passwd"})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\"error\":\"path not allowed\"}\n");

  // A relative path is taken against the working directory.
  fs::current_path(data);
  EXPECT_EQ(post(kList, R"({"basePath":"audit.log"})").status, 200);
  EXPECT_EQ(post(kList, R"({"basePath":"../audit.log"})").status, 403);
}

TEST_F(AuditOpsTest, ValidationErrors) {
  EXPECT_EQ(validateAuditPath(" ").error().message(), "path must not be empty");
  EXPECT_EQ(validateAuditPath("/etc/passwd").error().message(), "path escapes allowed directory");
  EXPECT_EQ(validateAuditPath(corvane::test::Text(data / "no" / "x")).error().message(), "path not allowed");
  EXPECT_EQ(revalidatePathBeforeIO(corvane::test::Text(data / "gone"))
                .error()
                .message()
                .rfind("path no longer valid: ", 0),
            0u);
  fs::remove_all(data);
  EXPECT_EQ(revalidatePathBeforeIO("/etc/passwd").error().message().rfind("cannot resolve base dir: ", 0),
            0u);
}

TEST_F(AuditOpsTest, ListFilesTakesTheFileAndItsRotations) {
  write(data / "audit.log", "");
  write(data / "audit.log.2024-05-01T10-20-30Z", "");
  write(data / "audit.log.1", "");
  write(data / "audit.logx", "");
  write(data / "other.log", "");
  fs::create_directories(data / "audit.log.d");
  const std::string d = inner(data / "");
  Response r = post(kList, R"({"basePath":)" + quoted(data / "audit.log") + "}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"files":[")" + d + R"(audit.log",")" + d + R"(audit.log.1",")" + d +
                        R"(audit.log.2024-05-01T10-20-30Z",")" + d + R"(audit.log.d"]})" + "\n");

  fs::create_directories(data / "logs");
  r = post(kList, R"({"basePath":)" + quoted(data / "logs" / "none.log") + "}");
  EXPECT_EQ(r.body, "{\"files\":[]}\n");
}

TEST_F(AuditOpsTest, VerifyIntegrity) {
  struct Case {
    std::string_view name;
    std::string content;
    std::string_view want;
  };
  const std::string bad = "{\"error\":\"integrity check failed\"}";
  const Case cases[] = {
      {"JSON lines of every kind", "{\"a\":1}\r\n[1,2]\n\"t\"\n 3 \nnull\ntrue\n",
       R"({"lineCount":6,"valid":true})"},
      {"blank lines only", "\n  \n\t\n", R"({"lineCount":0,"valid":true})"},
      {"empty file", "", R"({"lineCount":0,"valid":true})"},
      {"no final line feed", "{}\n{}", R"({"lineCount":2,"valid":true})"},
      {"two values on a line", "{}\n{} {}\n", bad},
      {"a truncated last line", "{}\n{\"a\":", bad},
      {"not JSON", "hello\n", bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(data / "v.log", c.content);
    Response r = post(kVerify, R"({"filePath":)" + quoted(data / "v.log") + "}");
    EXPECT_EQ(r.status, c.want == bad ? 400 : 200);
    EXPECT_EQ(r.body, std::string(c.want) + "\n");
  }
  EXPECT_EQ(post(kVerify, R"({"filePath":)" + quoted(data / "missing.log") + "}").status, 400);
  EXPECT_EQ(post(kVerify, R"({"filePath":)" + quoted(data) + "/sub\"}").status, 400);
  EXPECT_EQ(post(kVerify, R"({"filePath":""})").status, 400);
#ifndef _WIN32
  // A named pipe nobody writes to is refused at once rather than waited on.
  ASSERT_EQ(::mkfifo((data / "pipe.log").c_str(), 0600), 0);
  EXPECT_EQ(post(kVerify, R"({"filePath":)" + quoted(data / "pipe.log") + "}").status, 400);
#endif
}

TEST_F(AuditOpsTest, VerifySizeLimit) {
  std::string content = "1" + std::string(kAuditVerifyMaxBytes - 1, ' ');
  write(data / "big.log", content);
  Response r = post(kVerify, R"({"filePath":)" + quoted(data / "big.log") + "}");
  EXPECT_EQ(r.body, "{\"lineCount\":1,\"valid\":true}\n");
  content += " ";
  write(data / "big.log", content);
  EXPECT_EQ(post(kVerify, R"({"filePath":)" + quoted(data / "big.log") + "}").status, 400);
}

TEST_F(AuditOpsTest, LinkSwitchedAfterTheFirstCheck) {
  write(data / "real.log", "{}\n" + std::string(20, ' '));
  write(outside / "secret.log", "{}\n" + std::string(20, ' '));
  if (auto st = corvane::test::MakeSymlink(data / "real.log", data / "link.log"); !st)
    GTEST_SKIP() << "cannot make symbolic links here: " << st.error().message();
  auto checked = validateAuditPath(corvane::test::Text(data / "link.log"));
  ASSERT_TRUE(checked) << checked.error().message();
  // The first check answers the link's target; switch the name it points at.
  ASSERT_EQ(*checked, corvane::test::Text(data / "real.log"));
  fs::remove(data / "real.log");
  ASSERT_TRUE(corvane::test::MakeSymlink(outside / "secret.log", data / "real.log"));

  auto lines = verifyAuditLogIntegrityLocal(*checked);
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error().message(), "path escaped allowed directory after re-validation");
  auto rotated = rotateAuditLogIfNeededLocal(*checked, 1, 5);
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error().message(), "path escaped allowed directory after re-validation");
  EXPECT_TRUE(fs::exists(outside / "secret.log"));
  EXPECT_EQ(names(outside), std::vector<std::string>{"secret.log"});
}

TEST_F(AuditOpsTest, RotateAnswers) {
  write(data / "small.log", "12345");
  struct Case {
    std::string_view name;
    std::string body;
    int status;
    std::string_view want;
  };
  const Case cases[] = {
      {"missing file", R"({"basePath":)" + quoted(data / "none.log") + "}", 200,
       R"({"reason":"missing","rotated":false})"},
      {"default threshold", R"({"basePath":)" + quoted(data / "small.log") + R"(,"maxSizeBytes":0})", 200,
       R"({"reason":"below-threshold","rotated":false})"},
      {"one byte short", R"({"basePath":)" + quoted(data / "small.log") + R"(,"maxSizeBytes":6})", 200,
       R"({"reason":"below-threshold","rotated":false})"},
      {"size with a fraction", R"({"basePath":)" + quoted(data / "small.log") + R"(,"maxSizeBytes":1.5})",
       400, R"({"error":"invalid request body"})"},
      {"count as text", R"({"basePath":)" + quoted(data / "small.log") + R"(,"maxFiles":"3"})", 400,
       R"({"error":"invalid request body"})"},
      {"outside", R"({"basePath":)" + quoted(outside / "secret.log") + "}", 403,
       R"({"error":"path not allowed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = post(kRotate, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, std::string(c.want) + "\n");
  }

  // A size equal to the threshold rotates, under a time-stamped name.
  Response r = post(kRotate, R"({"basePath":)" + quoted(data / "small.log") + R"(,"maxSizeBytes":5})");
  ASSERT_EQ(r.status, 200);
  auto answer = base::ParseJSON(r.body);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["rotated"], true);
  std::string path = (*answer)["path"].get<std::string>();
  const std::string prefix = corvane::test::Text(data / "small.log") + ".";
  ASSERT_TRUE(path.starts_with(prefix)) << path;
  EXPECT_TRUE(RE2::FullMatch(path.substr(prefix.size()), R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d(-\d{1,9})?Z)"))
      << path;
  EXPECT_FALSE(fs::exists(data / "small.log"));
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(AuditOpsTest, RotateKeepsTheNewestSiblings) {
  struct Case {
    std::string_view name;
    std::string maxFiles;  // JSON text of "maxFiles", or empty for none
    int old;               // rotations already there
    std::size_t want;      // rotations left
  };
  const Case cases[] = {
      {"one", "1", 3, 1},
      {"absent is five", "", 7, 5},
      {"zero is five", "0", 7, 5},
      {"capped at 100", "500", 105, 100},
      {"beyond 32 bits", "5000000000", 101, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = data / std::string(c.name);
    fs::create_directories(dir);
    write(dir / "a.log", "x");
    for (int i = 0; i < c.old; ++i)
      write(dir / ("a.log.2000-01-01T00-00-" + std::to_string(100 + i) + "Z"), "");
    std::string body = R"({"basePath":)" + quoted(dir / "a.log") + R"(,"maxSizeBytes":1)";
    if (!c.maxFiles.empty()) body += R"(,"maxFiles":)" + c.maxFiles;
    Response r = post(kRotate, body + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    auto answer = base::ParseJSON(r.body);
    ASSERT_TRUE(answer);
    auto left = names(dir);
    EXPECT_EQ(left.size(), c.want);
    // The one just made has the greatest name and always stays.
    EXPECT_EQ(dir / left.back(), fs::path((*answer)["path"].get<std::string>()));
  }
}

// The shared-secret file beside the logs is no log file: naming it is refused as a path outside is, and
// no listing or pruning of another file's siblings counts or removes it. Without it the next start fails.
TEST_F(AuditOpsTest, TheSharedSecretFileIsNoLogFile) {
  const fs::path secret = data / "corvane.shared.json";
  const std::string content = R"({"sharedSecret":"s3cret"})";
  write(secret, content);
  write(data / "corvane", "x");
  write(data / "corvane.shared", "x");
  write(data / "corvane.shared.zzz", "");
  const std::string refused = R"({"error":"path not allowed"})"
                              "\n";
  struct Case {
    std::string name;
    fs::path path;
  };
  std::vector<Case> cases = {
      {"the file", secret},
      {"through dot segments", data / "x" / ".." / "corvane.shared.json"},
      // Found by that name on a file system that folds case.
      {"in another case", data / "CORVANE.Shared.json"},
  };
  const bool links = static_cast<bool>(corvane::test::MakeSymlink(secret, data / "key.log"));
  if (links) cases.push_back({"through a link", data / "key.log"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::string_view route : {kList, kVerify, kRotate}) {
      SCOPED_TRACE(route);
      const std::string key = route == kVerify ? "filePath" : "basePath";
      Response r = post(route, "{\"" + key + "\":" + quoted(c.path) + R"(,"maxSizeBytes":1})");
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, refused);
    }
  }

  // Neither counted nor pruned as a sibling of "corvane" or "corvane.shared".
  Response listed = post(kList, R"({"basePath":)" + quoted(data / "corvane") + "}");
  EXPECT_EQ(listed.body, R"({"files":[)" + quoted(data / "corvane") + "," + quoted(data / "corvane.shared") +
                             "," + quoted(data / "corvane.shared.zzz") + "]}\n");
  Response rotated = post(
      kRotate, R"({"basePath":)" + quoted(data / "corvane.shared") + R"(,"maxSizeBytes":1,"maxFiles":1})");
  EXPECT_EQ(rotated.status, 200) << rotated.body;
  std::ifstream in(secret, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);

  // A link switched to the secret file after the first check is refused by the second.
  if (!links) return;
  write(data / "real.log", "{}\n");
  ASSERT_TRUE(corvane::test::MakeSymlink(data / "real.log", data / "late.log"));
  auto checked = validateAuditPath(corvane::test::Text(data / "late.log"));
  ASSERT_TRUE(checked) << checked.error().message();
  fs::remove(data / "real.log");
  ASSERT_TRUE(corvane::test::MakeSymlink(secret, data / "real.log"));
  EXPECT_FALSE(rotateAuditLogIfNeededLocal(*checked, 1, 5));
  EXPECT_FALSE(verifyAuditLogIntegrityLocal(*checked));
  EXPECT_TRUE(fs::exists(secret));
}

// The shared-secret file may itself be a link: the file it resolves to is the secret too.
TEST_F(AuditOpsTest, TheFileASharedSecretLinkNamesIsNoLogFileEither) {
  // A sibling of "kept" whose name sorts before any rotation's.
  write(data / "kept.0.json", R"({"sharedSecret":"s3cret"})");
  if (auto st = corvane::test::MakeSymlink(data / "kept.0.json", data / "corvane.shared.json"); !st)
    GTEST_SKIP() << "cannot make symbolic links here: " << st.error().message();
  write(data / "kept", "x");
  for (const fs::path& p : {data / "kept.0.json", data / "corvane.shared.json"}) {
    SCOPED_TRACE(corvane::test::Text(p));
    EXPECT_EQ(post(kRotate, R"({"basePath":)" + quoted(p) + R"(,"maxSizeBytes":1})").status, 403);
  }
  EXPECT_EQ(
      post(kRotate, R"({"basePath":)" + quoted(data / "kept") + R"(,"maxSizeBytes":1,"maxFiles":1})").status,
      200);
  EXPECT_TRUE(fs::exists(data / "kept.0.json"));
  EXPECT_TRUE(fs::exists(data / "corvane.shared.json"));
}

TEST_F(AuditOpsTest, RotateThresholdIsCappedAtOneGiB) {
  fs::path big = data / "big.log";
  write(big, "");
  fs::resize_file(big, static_cast<std::uintmax_t>(kAuditRotateMaxThreshold));  // sparse
  auto below = rotateAuditLogIfNeededLocal(corvane::test::Text(big), kAuditRotateMaxThreshold + 1, 5);
  ASSERT_TRUE(below) << below.error().message();
  EXPECT_EQ((*below)["rotated"], true);
}

}  // namespace
}  // namespace corvane::bridge
