// The action journal on the real binary: a finished call of a known tool leaves one masked line in
// ~/.corvane/audit and one "audit:" log line, neither holding a password of any URL form a browser
// reads, a call of an unknown tool leaves neither, and a home where the journal cannot be made leaves
// the server running without one. The journal's files stay whole lines through a full disk, a torn
// last line left by a kill, pruning and a day file removed under the running process, and pruning
// keeps the newest files (those named for a later day count as the oldest).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include "base/json.hpp"
#include "base/time.hpp"
#include "e2e/support/core.hpp"
#include "e2e/support/disk.hpp"
#include "e2e/support/fake_extension.hpp"
#include "e2e/support/mcp_client.hpp"
#include "e2e/support/process.hpp"

namespace corvane::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSecret = "e2e-audit-journal-secret";

base::Result<Core> StartJournalCore(const TempDir& home, std::string_view mode) {
  return StartCore(home, {.args = {std::string(mode)}, .secret = std::string(kSecret)});
}

std::vector<base::Json> JournalLines(const fs::path& dir) {
  std::vector<base::Json> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) out.push_back(*base::ParseJSON(line));
  }
  return out;
}

class AuditJournalE2E : public ::testing::TestWithParam<std::string_view> {
 protected:
  bool http() const { return GetParam() == "start"; }
};

INSTANTIATE_TEST_SUITE_P(Transports, AuditJournalE2E, ::testing::Values("start", "serve"),
                         [](const auto& info) { return info.param == "start" ? "Http" : "Stdio"; });

TEST_P(AuditJournalE2E, KnownCallsAreJournaledMaskedUnknownOnesNot) {
  TempDir home;
  auto started = StartJournalCore(home, GetParam());
  ASSERT_TRUE(started) << started.error().message();
  Core core = std::move(*started);
  FakeExtension ext{std::string(kSecret)};
  ASSERT_TRUE(ext.connectWithHello(static_cast<std::uint16_t>(core.wsPort)));
  ASSERT_TRUE(core.proc->WaitForStderr("extension authenticated")) << core.proc->Stderr();

  const HeaderList auth = {{"Authorization", "Bearer " + std::string(kSecret)}};
  std::unique_ptr<SseStream> sse;
  if (http()) {
    auto s = SseStream::Open(core.httpPort, auth);
    ASSERT_TRUE(s) << s.error().message();
    sse = std::move(*s);
  }
  // One call; true once its answer with this id has arrived.
  auto call = [&](int id, std::string_view params) {
    std::string msg = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                      R"(,"method":"tools/call","params":)" + std::string(params) + "}";
    if (!http()) return core.proc->Write(msg + "\n") && core.proc->NextStdoutLine().has_value();
    auto posted = HttpCall(core.httpPort, "POST", sse->messagesPath(), auth, msg);
    if (!posted || posted->status != 202) return false;
    while (auto ev = sse->nextEvent()) {
      if (auto v = base::ParseJSON(ev->data); v && (*v)["id"] == id) return true;
    }
    return false;
  };

  ASSERT_TRUE(call(1, R"({"name":"corvane_no_such_tool","arguments":{}})"));
  ASSERT_TRUE(call(2, R"({"name":"corvane_type_text","arguments":{"selector":"#q","text":"secret words"}})"));
  ASSERT_TRUE(core.proc->WaitForStderr("audit: {")) << core.proc->Stderr();
  // The answer takes a screenshot's image over; its entry still reads the members beside it.
  ext.onAction(
      "screenshot",
      FakeReply::Result(R"({"success":true,"dataUrl":"data:image/png;base64,)" + std::string(200000, 'Q') +
                        R"(","screenshotId":"shot-of-ext","tabUrl":"https://x.test/p"})"));
  ASSERT_TRUE(call(3, R"({"name":"corvane_screenshot","arguments":{}})"));
  ASSERT_TRUE(core.proc->WaitForStderr("\"action\":\"corvane_screenshot\"")) << core.proc->Stderr();

  const std::string sessionID = http() ? sse->sessionID() : "stdio-" + std::to_string(core.proc->pid());
  // Stopping closes the journal, which writes everything queued first.
  sse.reset();
  ext.close();
  if (http()) core.proc->Interrupt();
  else core.proc->CloseStdin();
  ASSERT_EQ(core.proc->Wait(), 0) << core.proc->Stderr();

  const std::string log = core.proc->Stderr();
  EXPECT_EQ(log.find("\"action\":\"corvane_no_such_tool\""), std::string::npos) << log;
  std::size_t auditLines = 0;
  for (std::size_t at = log.find(" audit: {"); at != std::string::npos; at = log.find(" audit: {", at + 1))
    ++auditLines;
  EXPECT_EQ(auditLines, 2u) << log;
  EXPECT_EQ(log.find("secret words"), std::string::npos) << "the typed text never reaches the log";

  auto lines = JournalLines(home.path() / ".corvane" / "audit");
  ASSERT_EQ(lines.size(), 2u);
  // The two entries may reach the journal in either order.
  const bool typedFirst = lines[0]["action"] == "corvane_type_text";
  const base::Json& shot = lines[typedFirst ? 1 : 0];
  EXPECT_EQ(shot["action"], "corvane_screenshot");
  EXPECT_EQ(shot["screenshotId"], "shot-of-ext");
  EXPECT_EQ(shot["url"], "https://x.test/p");
  const base::Json& e = lines[typedFirst ? 0 : 1];
  EXPECT_EQ(e["action"], "corvane_type_text");
  EXPECT_EQ(e["source"], http() ? "sse" : "stdio");
  EXPECT_EQ(e["status"], "ok");
  EXPECT_EQ(e["keyChanged"], "#q");
  EXPECT_EQ(*base::Write(e["newState"]), R"({"selector":"#q","text":"[MASKED length=12]"})");
  EXPECT_EQ(e["sessionId"], sessionID);
  EXPECT_TRUE(e["replayHint"].is_string());
  EXPECT_TRUE(e["durationMs"].is_number());
}

// Every form of a URL that a browser reads with a password, given to a navigate or reported as the
// page of a call, and a "url" that is a list: neither the journal nor the log holds a password or a
// secret parameter of any of them, and the user name stays.
TEST_P(AuditJournalE2E, NoURLFormKeepsItsPasswordInTheJournalOrTheLog) {
  TempDir home;
  auto started = StartJournalCore(home, GetParam());
  ASSERT_TRUE(started) << started.error().message();
  Core core = std::move(*started);
  FakeExtension ext{std::string(kSecret)};
  ASSERT_TRUE(ext.connectWithHello(static_cast<std::uint16_t>(core.wsPort)));
  ASSERT_TRUE(core.proc->WaitForStderr("extension authenticated")) << core.proc->Stderr();
  const HeaderList auth = {{"Authorization", "Bearer " + std::string(kSecret)}};
  std::unique_ptr<SseStream> sse;
  if (http()) {
    auto s = SseStream::Open(core.httpPort, auth);
    ASSERT_TRUE(s) << s.error().message();
    sse = std::move(*s);
  }
  int id = 0;
  auto call = [&](std::string_view tool, std::string_view arguments) {
    std::string msg = fmt::format(
        R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})", ++id,
        tool, arguments);
    if (!http()) return core.proc->Write(msg + "\n") && core.proc->NextStdoutLine().has_value();
    auto posted = HttpCall(core.httpPort, "POST", sse->messagesPath(), auth, msg);
    if (!posted || posted->status != 202) return false;
    while (auto ev = sse->nextEvent()) {
      if (auto v = base::ParseJSON(ev->data); v && (*v)["id"] == id) return true;
    }
    return false;
  };

  const std::string advice = ". Provide a valid URL starting with http://, https://, about:, or chrome:.";
  struct Case {
    std::string url;   // the "url" argument as JSON text
    std::string kept;  // the entry's "url"
    std::string error;
  };
  const std::vector<Case> navigations = {
      {R"("https:u:hunter2@example.com/")", "https:u@example.com/", ""},
      {R"("https:/u:hunter2@example.com/")", "https:/u@example.com/", ""},
      {R"("https:///u:hunter2@example.com/")", "https:///u@example.com/", ""},
      {R"("https:\\\\u:hunter2@example.com/")", R"(https:\\u@example.com/)", ""},
      {R"("https:\\/u:hunter2@example.com/?token=abc&x=1")", R"(https:\/u@example.com/?x=1)", ""},
      {R"("ftp:/u:hunter2@example.com/")", "ftp:/u@example.com/",
       "Unsupported URL protocol: ftp:. Use http://, https://, about:, or chrome: protocols."},
      {R"(["https://u:hunter3@example.com/?token=abc"])", "",
       R"(Invalid URL format: ["https://u@example.com/"])" + advice},
      {R"({"href":"wss:u:hunter3@example.com/#key=abc"})", "",
       R"(Invalid URL format: {"href":"wss:u@example.com/"})" + advice},
  };
  for (const auto& c : navigations) {
    SCOPED_TRACE(c.url);
    ASSERT_TRUE(call("corvane_navigate", R"({"url":)" + c.url + "}")) << core.proc->Stderr();
  }
  // The page URL that the extension reports for another tool.
  ext.onAction("clickElement",
               FakeReply::Result(R"({"success":true,"tabUrl":"HTTPS:\\\\u:hunter2@example.com/p"})"));
  ASSERT_TRUE(call("corvane_click", R"({"selector":"#go"})"));
  ASSERT_TRUE(core.proc->WaitForStderr("\"action\":\"corvane_click\"")) << core.proc->Stderr();

  sse.reset();
  ext.close();
  if (http()) core.proc->Interrupt();
  else core.proc->CloseStdin();
  ASSERT_EQ(core.proc->Wait(), 0) << core.proc->Stderr();

  const std::string log = core.proc->Stderr();
  for (std::string_view secret : {"hunter", "=abc"}) EXPECT_EQ(log.find(secret), std::string::npos) << log;
  if (http()) {
    for (const auto& c : navigations) {
      if (!c.error.starts_with("Invalid")) continue;
      EXPECT_NE(log.find("tool call corvane_navigate validation failed: " + c.error), std::string::npos)
          << log;
    }
  }
  std::multiset<std::pair<std::string, std::string>> want, got;
  for (const auto& c : navigations) want.insert({c.kept, c.error});
  want.insert({R"(HTTPS:\\u@example.com/p)", ""});
  for (const auto& e : JournalLines(home.path() / ".corvane" / "audit")) {
    const std::string line = *base::Write(e);
    for (std::string_view secret : {"hunter", "=abc"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    got.insert({e["url"].get<std::string>(), e["error"].get<std::string>()});
  }
  EXPECT_EQ(got, want);
}

TEST(AuditJournalDisabled, AHomeWithoutRoomForTheJournalOnlyWarns) {
  TempDir home;
  std::ofstream(home.path() / ".corvane").close();  // a file where the data directory should be
  auto started = StartJournalCore(home, "start");
  ASSERT_TRUE(started) << started.error().message();
  Core core = std::move(*started);
  auto warning = core.proc->Stderr().find("warning: audit journal disabled: create audit directory: ");
  auto startLine = core.proc->Stderr().find("starting bridge ");
  ASSERT_NE(warning, std::string::npos) << core.proc->Stderr();
  EXPECT_LT(warning, startLine);
  core.proc->Interrupt();
  EXPECT_EQ(core.proc->Wait(), 0) << core.proc->Stderr();
}

// Every line of one journal file; lines that do not parse are kept as their text.
struct FileLines {
  std::vector<base::Json> entries;
  std::vector<std::string> broken;
};

FileLines ReadJournalFile(const fs::path& file) {
  FileLines out;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (auto v = base::ParseJSON(line); v && base::IsValidJSON(line)) out.entries.push_back(std::move(*v));
    else out.broken.push_back(line.substr(0, 120));
  }
  return out;
}

// A journal file exactly at the size limit, ending in a line feed as whole lines do:
// the next entry crosses the limit.
void MakeFullFile(const fs::path& file) {
  std::ofstream(file, std::ios::binary).close();
  fs::resize_file(file, 10485760);
  std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(10485760 - 1);
  f.put('\n');
}

std::size_t Count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A core in serve mode with the fake extension connected; calls go over stdio one at a time and
// each leaves an entry whose "keyChanged" is its selector.
class JournalOnDisk : public ::testing::Test {
 protected:
  fs::path auditDir() const { return home_.path() / ".corvane" / "audit"; }
  fs::path dayFile() const { return auditDir() / ("audit-" + base::FormatDateUTC(base::Now()) + ".jsonl"); }
  std::string today() const { return base::FormatDateUTC(base::Now()); }

  void startCore() {
    ext_.emplace(std::string(kSecret));
    auto started = StartJournalCore(home_, "serve");
    ASSERT_TRUE(started) << started.error().message();
    core_ = std::move(*started);
    ASSERT_TRUE(ext_->connectWithHello(static_cast<std::uint16_t>(core_.wsPort)));
    ASSERT_TRUE(core_.proc->WaitForStderr("extension authenticated")) << core_.proc->Stderr();
  }

  // A corvane_type_text call on that selector; true once it is answered.
  bool call(std::string_view selector) {
    std::string msg = fmt::format(
        R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"corvane_type_text",)"
        R"("arguments":{{"selector":"{}","text":"t"}}}}}})",
        ++lastID_, selector);
    return core_.proc->Write(msg + "\n") && core_.proc->NextStdoutLine().has_value();
  }

  // Stopping closes the journal, which writes everything still queued.
  void stopCore() {
    ext_->close();
    core_.proc->CloseStdin();
    ASSERT_EQ(core_.proc->Wait(), 0) << core_.proc->Stderr();
  }

  // The selectors of a file's entries, in order.
  static std::vector<std::string> Selectors(const FileLines& f) {
    std::vector<std::string> out;
    for (const auto& e : f.entries) out.push_back(e.value("keyChanged", ""));
    return out;
  }
  static bool HasLines(const fs::path& file, std::size_t n) {
    return fs::exists(file) && ReadJournalFile(file).entries.size() >= n;
  }

  TempDir home_;
  Core core_;
  std::optional<FakeExtension> ext_;
  int lastID_ = 0;
};

// A write that meets a full disk leaves no part of its line behind: the entry written once there is
// room again is a whole line of its own.
TEST_F(JournalOnDisk, AFullDiskLeavesOnlyWholeLines) {
  auto disk = TmpfsMount::Mount(auditDir(), 256 * 1024);
  if (!disk) GTEST_SKIP() << disk.error().message();
  ASSERT_NO_FATAL_FAILURE(startCore());
  // Small entries until the room left in the file's last page is less than the large entry needs.
  std::vector<std::string> written;
  constexpr std::uintmax_t kPage = 4096, kLargeEntry = 1800;
  while (written.size() < 10 &&
         (written.empty() || kPage - fs::file_size(dayFile()) % kPage >= kLargeEntry)) {
    written.push_back("#before" + std::to_string(written.size()));
    ASSERT_TRUE(call(written.back()));
    ASSERT_TRUE(WaitUntil([&] { return HasLines(dayFile(), written.size()); })) << core_.proc->Stderr();
  }
  ASSERT_TRUE(FillDisk(auditDir() / "filler"));
  // The selector shows twice in the entry, in "keyChanged" and in "newState".
  ASSERT_TRUE(call("#" + std::string(900, 'l')));
  ASSERT_TRUE(core_.proc->WaitForStderr("audit journal write failed: write audit entry: "))
      << core_.proc->Stderr();

  fs::remove(auditDir() / "filler");
  ASSERT_TRUE(call("#after"));
  written.push_back("#after");
  ASSERT_NO_FATAL_FAILURE(stopCore());

  std::vector<std::string> selectors;
  for (const auto& e : fs::directory_iterator(auditDir())) {
    SCOPED_TRACE(e.path().filename().string());
    FileLines f = ReadJournalFile(e.path());
    EXPECT_TRUE(f.broken.empty()) << f.broken.front();
    for (auto& s : Selectors(f)) selectors.push_back(s);
  }
  EXPECT_EQ(selectors, written);
  EXPECT_EQ(Count(core_.proc->Stderr(), "audit journal write failed"), 1u) << core_.proc->Stderr();
}

// Pruning after a rotation never removes the file the journal has just opened, whatever the names of
// the other files: overflow numbers that sort as text, or a file named by a clock once set ahead.
TEST_F(JournalOnDisk, PruningKeepsTheOpenFile) {
  struct Case {
    std::string name;
    std::vector<std::string> present;  // besides today's full newest file
    std::string full;                  // today's newest file, where the crossing entry goes
    std::string opened;                // the overflow file the rotation opens
    std::size_t left;                  // journal files at the end
  };
  const std::string d = today();
  std::vector<std::string> overflows, future;
  overflows.push_back(fmt::format("audit-{}.jsonl", d));
  for (int n = 1; n <= 98; ++n) overflows.push_back(fmt::format("audit-{}-{}.jsonl", d, n));
  overflows.push_back("audit-2099-01-01.jsonl");
  for (int n = 1; n <= 30; ++n) future.push_back(fmt::format("audit-2099-01-{:02d}.jsonl", n));
  const std::vector<Case> cases = {
      {"the hundredth overflow file is the newest of its day", overflows, fmt::format("audit-{}-99.jsonl", d),
       fmt::format("audit-{}-100.jsonl", d), 30},
      // Those were written before today's files and go first, so only the open file is beside them.
      {"thirty files dated ahead of today", future, fmt::format("audit-{}.jsonl", d),
       fmt::format("audit-{}-1.jsonl", d), 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(auditDir());
    fs::create_directories(auditDir());
    for (const auto& n : c.present) std::ofstream(auditDir() / n) << "{\"old\":true}\n";
    MakeFullFile(auditDir() / c.full);

    ASSERT_NO_FATAL_FAILURE(startCore());
    ASSERT_TRUE(call("#crossing"));
    // The crossing entry lands in the full file, which the rotation closes and pruning may remove.
    // Asked once: the pruning can remove the file between two questions, and a size asked of a file
    // that is gone throws.
    ASSERT_TRUE(WaitUntil([&] {
      std::error_code gone;
      const auto size = fs::file_size(auditDir() / c.full, gone);
      return gone || size > 10485760;
    }));
    ASSERT_TRUE(call("#next"));
    ASSERT_NO_FATAL_FAILURE(stopCore());

    const fs::path opened = auditDir() / c.opened;
    ASSERT_TRUE(fs::exists(opened)) << core_.proc->Stderr();
    EXPECT_EQ(Selectors(ReadJournalFile(opened)), std::vector<std::string>{"#next"});
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(auditDir())) files += e.path().extension() == ".jsonl";
    EXPECT_EQ(files, c.left) << "the 30 newest files, and the open file among them or beside them";
  }
}

// Files named for a later day were written by a clock once set ahead, before today's: pruning removes
// them first and keeps the file of today that has just filled.
TEST_F(JournalOnDisk, FilesNamedForALaterDayArePrunedFirst) {
  const std::string d = today();
  std::vector<std::string> ahead;
  for (int n = 1; n <= 29; ++n) ahead.push_back(fmt::format("audit-2099-01-{:02d}.jsonl", n));
  fs::create_directories(auditDir());
  for (const auto& n : ahead) std::ofstream(auditDir() / n) << "{\"old\":true}\n";
  const std::string full = fmt::format("audit-{}.jsonl", d), opened = fmt::format("audit-{}-1.jsonl", d);
  MakeFullFile(auditDir() / full);

  ASSERT_NO_FATAL_FAILURE(startCore());
  ASSERT_TRUE(call("#crossing"));
  ASSERT_TRUE(WaitUntil([&] {
    std::error_code gone;
    const auto size = fs::file_size(auditDir() / full, gone);
    return gone || size > 10485760;
  })) << core_.proc->Stderr();
  ASSERT_TRUE(call("#next"));
  ASSERT_NO_FATAL_FAILURE(stopCore());
  if (today() != d) GTEST_SKIP() << "the day changed while the test ran";

  // 31 journal files after the rotation: the one named for the earliest later day goes.
  std::set<std::string> want(ahead.begin() + 1, ahead.end()), got;
  want.insert(full);
  want.insert(opened);
  for (const auto& e : fs::directory_iterator(auditDir())) got.insert(e.path().filename().string());
  EXPECT_EQ(got, want);
  ASSERT_TRUE(fs::exists(auditDir() / full));
  EXPECT_EQ(Selectors(ReadJournalFile(auditDir() / full)), std::vector<std::string>{"#crossing"});
  EXPECT_EQ(Selectors(ReadJournalFile(auditDir() / opened)), std::vector<std::string>{"#next"});
}

// A directory of more than 30 journal files with gaps in their numbers: the core goes on in today's
// newest file, rotates past its highest number, and pruning removes the oldest files, by date and
// then by number as a number, while every file newer than those stays.
TEST_F(JournalOnDisk, PruningKeepsTheNewestFiles) {
  const std::string d = today();
  auto name = [](std::string_view day, int n) {
    return n == 0 ? fmt::format("audit-{}.jsonl", day) : fmt::format("audit-{}-{}.jsonl", day, n);
  };
  std::vector<std::string> present = {name("2020-01-01", 0),
                                      name("2020-01-01", 1),
                                      name("2020-01-01", 2),
                                      name("2020-01-01", 10),
                                      name(d, 0),
                                      name(d, 2)};
  for (int n = 4; n <= 28; ++n) present.push_back(name(d, n));
  fs::create_directories(auditDir());
  for (const auto& n : present) std::ofstream(auditDir() / n) << "{\"old\":true}\n";
  // Both full: a journal that opened the base file would rotate from there.
  MakeFullFile(auditDir() / name(d, 0));
  MakeFullFile(auditDir() / name(d, 29));
  present.push_back(name(d, 29));

  ASSERT_NO_FATAL_FAILURE(startCore());
  ASSERT_TRUE(call("#crossing"));
  ASSERT_TRUE(WaitUntil([&] { return fs::file_size(auditDir() / name(d, 29)) > 10485760; }))
      << core_.proc->Stderr();
  ASSERT_TRUE(call("#next"));
  ASSERT_NO_FATAL_FAILURE(stopCore());
  if (today() != d) GTEST_SKIP() << "the day changed while the test ran";

  EXPECT_EQ(Selectors(ReadJournalFile(auditDir() / name(d, 30))), std::vector<std::string>{"#next"});
  const std::set<std::string> removed = {name("2020-01-01", 0), name("2020-01-01", 1), name("2020-01-01", 2)};
  std::set<std::string> want = {name(d, 30)}, got;
  for (const auto& n : present)
    if (!removed.contains(n)) want.insert(n);
  for (const auto& e : fs::directory_iterator(auditDir())) got.insert(e.path().filename().string());
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 30u);
}

// A day file whose last line a kill cut short: the core cuts the fragment off when it opens the file
// and says so, and the next entry is a whole line of its own.
TEST_F(JournalOnDisk, ATornLastLineIsCutBeforeTheNextEntry) {
  const std::string d = today();
  const fs::path day = dayFile();
  const std::string torn = R"({"action":"corvane_type_text","sta)";
  fs::create_directories(auditDir());
  std::ofstream(day, std::ios::binary) << R"({"keyChanged":"#a"})"
                                       << "\n"
                                       << R"({"keyChanged":"#b"})"
                                       << "\n"
                                       << torn;
  ASSERT_NO_FATAL_FAILURE(startCore());
  const std::string warning =
      fmt::format("warning: audit journal {}: cut a torn last line of {} bytes", day.string(), torn.size());
  ASSERT_TRUE(core_.proc->WaitForStderr(warning)) << core_.proc->Stderr();
  ASSERT_TRUE(call("#new"));
  ASSERT_NO_FATAL_FAILURE(stopCore());
  if (today() != d) GTEST_SKIP() << "the day changed while the test ran";

  FileLines f = ReadJournalFile(day);
  EXPECT_TRUE(f.broken.empty()) << f.broken.front();
  EXPECT_EQ(Selectors(f), (std::vector<std::string>{"#a", "#b", "#new"}));
  EXPECT_EQ(Count(core_.proc->Stderr(), "torn last line"), 1u) << core_.proc->Stderr();
}

// A day file removed, renamed or replaced under the running process: the journal says so once and
// goes on in a file at the day file's path, not in the file that is no longer there.
TEST_F(JournalOnDisk, ADayFileGoneFromItsPathIsOpenedAgain) {
  struct Case {
    std::string name;
    std::function<bool(const fs::path& day)> change;  // false where the system refused it
    std::vector<std::string> wantAtPath;              // the selectors found at the day file's path at the end
  };
  const std::vector<Case> cases = {
      {"removed",
       [](const fs::path& day) {
         std::error_code ec;
         fs::remove(day, ec);
         return !fs::exists(day);
       },
       {"#second", "#third"}},
      {"renamed away",
       [](const fs::path& day) {
         std::error_code ec;
         fs::rename(day, day.string() + ".moved", ec);
         return !ec;
       },
       {"#second", "#third"}},
      {"replaced by another file",
       [](const fs::path& day) {
         std::ofstream(day.string() + ".new") << R"({"keyChanged":"#other"})"
                                              << "\n";
         std::error_code ec;
         fs::rename(day.string() + ".new", day, ec);
         return !ec;
       },
       {"#other", "#second", "#third"}},
  };
  std::string unchanged;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(auditDir());
    ASSERT_NO_FATAL_FAILURE(startCore());
    ASSERT_TRUE(call("#first"));
    ASSERT_TRUE(WaitUntil([&] { return HasLines(dayFile(), 1); })) << core_.proc->Stderr();
    const bool changed = c.change(dayFile());
    ASSERT_TRUE(call("#second"));
    // Two calls' entries may reach the journal in either order: the next call waits for this one's.
    ASSERT_TRUE(WaitUntil([&] { return HasLines(dayFile(), c.wantAtPath.size() - 1); }))
        << core_.proc->Stderr();
    ASSERT_TRUE(call("#third"));
    ASSERT_NO_FATAL_FAILURE(stopCore());
    if (!changed) {
      unchanged += " " + c.name + ";";
      continue;
    }

    const std::string log = core_.proc->Stderr();
    EXPECT_EQ(Count(log, "warning: audit file " + dayFile().string() + " is no longer at its path"), 1u)
        << log;
    EXPECT_EQ(Count(log, "audit journal write failed"), 0u) << log;
    EXPECT_EQ(Selectors(ReadJournalFile(dayFile())), c.wantAtPath);
  }
  if (!unchanged.empty())
    GTEST_SKIP() << "here an open file keeps its name until it is closed and cannot be replaced (wine, as "
                    "Windows without POSIX deletion); not checked:"
                 << unchanged;
}

}  // namespace
}  // namespace corvane::e2e
