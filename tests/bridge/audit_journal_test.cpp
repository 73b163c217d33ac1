#include "bridge/audit_journal.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <atomic>
#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/portable.hpp"
#include "support/wait.hpp"

namespace corvane::bridge {
namespace {

namespace fs = std::filesystem;

base::SystemTime At(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339)->time; }

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(ReadAll(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool HasMode(const fs::path& p, int mode) { return corvane::test::HasMode(p, mode).value_or(false); }

// A journal directory in a fresh temporary directory, and a clock the test moves.
class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path tmpl = corvane::test::MakeTempDir("corvane-journal");
    root_ = tmpl;
    dir_ = root_ / ".corvane" / "audit";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<AuditJournal> open() {
    auto j = NewAuditJournal(
        dir_, [this] { return now_.load(); },
        [this](std::string_view line) { warnings_.emplace_back(line); });
    EXPECT_TRUE(j) << j.error().message();
    return j ? std::move(*j) : nullptr;
  }
  // A journal file of exactly this many bytes, ending in a line feed as whole lines do.
  void makeFile(std::string_view name, std::int64_t size) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / name, std::ios::binary).close();
    fs::resize_file(dir_ / name, static_cast<std::uintmax_t>(size));
    if (size > 0) {
      std::fstream f(dir_ / name, std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(size - 1);
      f.put('\n');
    }
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }

  fs::path root_, dir_;
  std::atomic<base::SystemTime> now_{At("2024-05-01T10:20:30Z")};
  std::vector<std::string> warnings_;
};

// An entry through the journal's writer, waited for: the writer goes to sleep only once nothing is
// left queued, so by then the entry is written and its failure, if any, reported. The journal must be
// open: after Close an entry is written at once and the writer never sleeps again.
base::Status Put(AuditJournal& j, base::Json entry) {
  auto failed = std::make_shared<std::optional<base::Error>>();
  j.Append(std::move(entry), [failed](const base::Error& e) { *failed = e; });
  if (!test::WaitUntil([&] { return j.writerStats().asleep; })) return base::Fail("the writer never slept");
  if (*failed) return std::unexpected(**failed);
  return {};
}

// Entries that the writer takes as one batch, with each entry's result: it is held in the failure
// handler of an entry that cannot be written as JSON (which leaves no byte behind) while they queue.
std::vector<base::Status> PutBatch(AuditJournal& j, const std::vector<base::Json>& entries) {
  auto held = std::make_shared<std::atomic<bool>>(false),
       released = std::make_shared<std::atomic<bool>>(false);
  j.Append(base::Json{{"n", std::nan("")}}, [held, released](const base::Error&) {
    *held = true;
    test::WaitUntil([&] { return released->load(); });
  });
  EXPECT_TRUE(test::WaitUntil([&] { return held->load(); }));
  auto results = std::make_shared<std::vector<base::Status>>(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    j.Append(entries[i], [results, i](const base::Error& e) { (*results)[i] = std::unexpected(e); });
  *released = true;
  EXPECT_TRUE(test::WaitUntil([&] { return j.writerStats().asleep; }));
  return *results;
}

// {"a":"x...x"} written as one line of exactly n bytes, line feed included.
base::Json EntryOfLineSize(std::size_t n) { return base::Json{{"a", std::string(n - 9, 'x')}}; }

#ifndef _WIN32
// Runs fn with files limited to `limit` bytes, the limit's signal ignored so that a write past it fails
// instead; everything is restored afterwards.
template <class Fn>
void WithFileSizeLimit(rlim_t limit, Fn fn) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  limited.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  fn();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
}
#endif

TEST_F(Journal, CreatesDirectoryAndDayFileAndWritesCompactLines) {
#ifndef _WIN32
  ::umask(022);
#endif
  auto j = open();
  ASSERT_TRUE(j);
  const bool kept = corvane::test::AccessListsKept();
  if (kept) {
    EXPECT_TRUE(HasMode(dir_, 0700));
  }
  const fs::path day = dir_ / "audit-2024-05-01.jsonl";
  ASSERT_TRUE(fs::exists(day));
  if (kept) {
    EXPECT_TRUE(HasMode(day, 0600));
  }

  base::Json entry = {{"z", 1}, {"b", "<a&b>\u2028"}, {"bad", std::string("\xff")}, {"n", 2.5}};
  ASSERT_TRUE(Put(*j, entry));
  ASSERT_TRUE(Put(*j, base::Json{{"second", true}}));
  EXPECT_EQ(ReadAll(day),
            "{\"b\":\"\\u003ca\\u0026b\\u003e\\u2028\",\"bad\":\"\\ufffd\",\"n\":2.5,\"z\":1}\n"
            "{\"second\":true}\n");
  EXPECT_EQ(auditFileNameForDate(At("2024-05-01T23:59:59-02:00")), "audit-2024-05-02.jsonl");
  if (!kept) GTEST_SKIP() << corvane::test::kAccessListsUnkept;
}

TEST_F(Journal, RotatesOnlyPastTheLimitCountingTheExistingFile) {
  makeFile("audit-2024-05-01.jsonl", kAuditMaxFileSize - 100);
  auto j = open();
  ASSERT_TRUE(j);
  ASSERT_TRUE(Put(*j, EntryOfLineSize(100)));  // exactly at the limit
  EXPECT_FALSE(fs::exists(dir_ / "audit-2024-05-01-1.jsonl"));
  ASSERT_TRUE(Put(*j, EntryOfLineSize(20)));  // one line past it: still written to the full file
  EXPECT_EQ(fs::file_size(dir_ / "audit-2024-05-01.jsonl"),
            static_cast<std::uintmax_t>(kAuditMaxFileSize + 20));
  ASSERT_TRUE(fs::exists(dir_ / "audit-2024-05-01-1.jsonl"));
  const bool kept = corvane::test::AccessListsKept();
  if (kept) {
    EXPECT_TRUE(HasMode(dir_ / "audit-2024-05-01-1.jsonl", 0600));
  }
  ASSERT_TRUE(Put(*j, base::Json{{"next", 1}}));
  EXPECT_EQ(ReadAll(dir_ / "audit-2024-05-01-1.jsonl"), "{\"next\":1}\n");
  if (!kept) GTEST_SKIP() << corvane::test::kAccessListsUnkept;
}

TEST_F(Journal, RestartOnAFullDayAppendsToItsNewestFileThenTakesTheNextNumber) {
  makeFile("audit-2024-05-01.jsonl", kAuditMaxFileSize + 5);
  makeFile("audit-2024-05-01-1.jsonl", 10);
  makeFile("audit-2024-05-01-2.jsonl", kAuditMaxFileSize + 5);
  auto j = open();
  ASSERT_TRUE(j);
  ASSERT_TRUE(Put(*j, base::Json{{"k", "first"}}));
  EXPECT_EQ(fs::file_size(dir_ / "audit-2024-05-01-2.jsonl"),
            static_cast<std::uintmax_t>(kAuditMaxFileSize + 5 + 14));
  EXPECT_EQ(fs::file_size(dir_ / "audit-2024-05-01.jsonl"),
            static_cast<std::uintmax_t>(kAuditMaxFileSize + 5));
  EXPECT_EQ(fs::file_size(dir_ / "audit-2024-05-01-1.jsonl"), 10u);
  ASSERT_TRUE(Put(*j, base::Json{{"k", "second"}}));
  EXPECT_EQ(ReadAll(dir_ / "audit-2024-05-01-3.jsonl"), "{\"k\":\"second\"}\n");
}

// Only a name that rotation writes is an overflow file: a restart goes on in it and the next rotation
// takes the number after it; beside any other name the day's base file is the newest and the first
// overflow number is free.
TEST_F(Journal, OnlyNamesRotationWritesAreOverflowFiles) {
  struct Case {
    std::string name, present, appendedTo, rotatedTo;
  };
  const std::string day = "audit-2024-05-01.jsonl";
  const std::vector<Case> cases = {
      {"an overflow file", "audit-2024-05-01-7.jsonl", "audit-2024-05-01-7.jsonl",
       "audit-2024-05-01-8.jsonl"},
      {"zero-padded", "audit-2024-05-01-07.jsonl", day, "audit-2024-05-01-1.jsonl"},
      {"number zero", "audit-2024-05-01-0.jsonl", day, "audit-2024-05-01-1.jsonl"},
      {"a sign", "audit-2024-05-01-+7.jsonl", day, "audit-2024-05-01-1.jsonl"},
      {"past 18 digits", "audit-2024-05-01-1000000000000000000.jsonl", day, "audit-2024-05-01-1.jsonl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    makeFile(day, kAuditMaxFileSize);
    makeFile(c.present, kAuditMaxFileSize);
    auto j = open();
    ASSERT_TRUE(j);
    ASSERT_TRUE(Put(*j, base::Json{{"k", "first"}}));
    EXPECT_EQ(fs::file_size(dir_ / c.appendedTo), static_cast<std::uintmax_t>(kAuditMaxFileSize + 14));
    ASSERT_TRUE(Put(*j, base::Json{{"k", "second"}}));
    EXPECT_EQ(ReadAll(dir_ / c.rotatedTo), "{\"k\":\"second\"}\n");
    ASSERT_TRUE(j->Close());
  }
}

// A line cut short by a kill or a power loss is cut off whenever the journal opens a file to append
// to it, so the next entry starts a line of its own; a file that ends in a line feed is left alone.
TEST_F(Journal, ATornLastLineIsCutWhenTheFileIsOpened) {
  struct Case {
    std::string name;
    std::string whole;  // the file's whole lines
    std::string torn;   // what follows its last line feed
  };
  const std::string M = *base::Write(EntryOfLineSize(kAuditMaxFileSize - 100)) + "\n";
  const std::vector<Case> cases = {
      {"an entry cut short after whole lines", "{\"k\":1}\n{\"k\":2}\n", "{\"action\":\"corvane_cl"},
      {"a file that is one torn line", "", "{\"sta"},
      {"a carriage return ends no line", "{\"k\":1}\n", "{\"k\":2}\r"},
      {"zeros where the data never reached the disk", "{\"k\":1}\n", std::string(4096, '\0')},
      {"ends in a line feed", "{\"k\":1}\n", ""},
      {"only a line feed", "\n", ""},
      {"empty", "", ""},
      {"torn line one byte short of a read", "{\"k\":1}\n", std::string(65535, 'x')},
      {"torn line as long as a read", "{\"k\":1}\n", std::string(65536, 'x')},
      {"torn line one byte past a read", "{\"k\":1}\n", std::string(65537, 'x')},
      {"a file that is one torn line longer than a read", "", std::string(200000, 'x')},
      {"the cut bytes no longer count towards the limit", M, std::string(500, 'x')},
  };
  const fs::path day = dir_ / "audit-2024-05-01.jsonl", next = dir_ / "audit-2024-05-02.jsonl";
  for (const auto& c : cases)
    for (bool atStart : {true, false}) {
      SCOPED_TRACE(c.name + (atStart ? ", at start" : ", on the next day after Close"));
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      warnings_.clear();
      now_ = At("2024-05-01T10:20:30Z");
      const fs::path file = atStart ? day : next;
      std::ofstream(file, std::ios::binary) << c.whole << c.torn;
      auto j = open();
      ASSERT_TRUE(j);
      if (!atStart) {
        ASSERT_TRUE(j->Close());
        now_ = At("2024-05-02T00:00:01Z");
      }
      // After Close the entry is written at once; Close waits for it otherwise.
      std::optional<std::string> failed;
      j->Append(base::Json{{"k", "new"}}, [&failed](const base::Error& e) { failed = e.message(); });
      ASSERT_TRUE(j->Close());
      EXPECT_FALSE(failed) << *failed;
      const std::string got = ReadAll(file);
      EXPECT_TRUE(got == c.whole + "{\"k\":\"new\"}\n") << "size " << got.size() << ": " << got.substr(0, 60);
      EXPECT_FALSE(fs::exists(dir_ / (file.stem().string() + "-1.jsonl"))) << "no rotation";
      std::vector<std::string> want;
      if (!c.torn.empty()) {
        want.push_back(fmt::format("warning: audit journal {}: cut a torn last line of {} bytes",
                                   file.string(), c.torn.size()));
      }
      EXPECT_EQ(warnings_, want);
    }
}

// Pruning removes the files written longest ago: a day's files by their number as a number after its
// base file, days by their date; a rotation takes the number past the day's highest, and a restart
// goes on in the day's newest file. Each run of the journal appends one entry that crosses the limit
// to the file it opened, rotates, and writes one entry to the new file.
TEST_F(Journal, PruningRemovesTheOldestFilesFirst) {
  auto name = [](std::string_view day, int n) {
    return n == 0 ? fmt::format("audit-{}.jsonl", day) : fmt::format("audit-{}-{}.jsonl", day, n);
  };
  // The day's files with these numbers (0: the base file).
  auto files = [&](std::string_view day, std::vector<std::pair<int, int>> ranges) {
    std::vector<std::string> out;
    for (auto [from, to] : ranges)
      for (int n = from; n <= to; ++n) out.push_back(name(day, n));
    return out;
  };
  auto join = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::string D = "2024-05-01", E = "2024-05-02", P = "2024-04-30", Q = "2024-04-29";
  // Days after the runs' own, named by a clock once set ahead.
  const std::string F = "2099-01-01", G = "2099-01-02";
  struct Run {
    std::string day, filled, opened;  // the run's date, where its crossing entry and its next entry went
  };
  struct Case {
    std::string name;
    std::vector<std::string> present;  // one line each, before the first run
    std::vector<Run> runs;
    std::set<std::string> removed;
  };
  const std::vector<Case> cases = {
      {"-2 before -10", files(D, {{0, 30}}), {{D, name(D, 30), name(D, 31)}}, {name(D, 0), name(D, 1)}},
      {"gaps that pruning left are not filled",
       files(D, {{0, 0}, {5, 33}}),
       {{D, name(D, 33), name(D, 34)}},
       {name(D, 0)}},
      {"several days",
       join({files(Q, {{0, 2}, {10, 10}}), files(P, {{0, 19}}), files(D, {{0, 6}})}),
       {{D, name(D, 6), name(D, 7)}},
       {name(Q, 0), name(Q, 1)}},
      {"names of another form keep their place by text",
       join({files(Q, {{0, 1}}),
             {"audit-2024-04-29-01.jsonl", "audit-2024-04-29-x.jsonl", "audit-notes.jsonl"},
             files(P, {{0, 21}}),
             files(D, {{0, 6}})}),
       {{D, name(D, 6), name(D, 7)}},
       {name(Q, 0), name(Q, 1), "audit-2024-04-29-01.jsonl", "audit-2024-04-29-x.jsonl", name(P, 0)}},
      {"a restart after a prune",
       files(D, {{0, 29}}),
       {{D, name(D, 29), name(D, 30)}, {D, name(D, 30), name(D, 31)}},
       {name(D, 0), name(D, 1)}},
      {"a restart on the next day",
       files(D, {{0, 29}}),
       {{D, name(D, 29), name(D, 30)}, {E, name(E, 0), name(E, 1)}},
       {name(D, 0), name(D, 1), name(D, 2)}},
      {"files named for a later day were written before today's",
       files(F, {{0, 29}}),
       {{D, name(D, 0), name(D, 1)}},
       {name(F, 0), name(F, 1)}},
      {"later days go first, in their own order, then the days up to today",
       join({files(P, {{0, 9}}), files(G, {{0, 4}}), files(F, {{0, 9}}), files(D, {{0, 4}})}),
       {{D, name(D, 4), name(D, 5)}},
       {name(F, 0)}},
      {"a later day stops being one once it has come",
       join({files(D, {{0, 28}}), files(F, {{0, 0}})}),
       {{F, name(F, 0), name(F, 1)}},
       {name(D, 0)}},
  };
  const std::string pad(static_cast<std::size_t>(kAuditMaxFileSize), 'p');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    for (const auto& n : c.present) makeFile(n, 1);
    std::set<std::string> all(c.present.begin(), c.present.end());
    for (std::size_t r = 0; r < c.runs.size(); ++r) {
      now_ = At(c.runs[r].day + "T10:00:00Z");
      auto j = open();
      ASSERT_TRUE(j);
      ASSERT_TRUE(Put(*j, base::Json{{"fill", r}, {"pad", pad}}));
      ASSERT_TRUE(Put(*j, base::Json{{"next", r}}));
      ASSERT_TRUE(j->Close());
      all.insert(c.runs[r].filled);
      all.insert(c.runs[r].opened);
    }
    const auto got = names();
    for (std::size_t r = 0; r < c.runs.size(); ++r) {
      const Run& run = c.runs[r];
      SCOPED_TRACE("run " + std::to_string(r));
      if (!got.contains(run.filled) || !got.contains(run.opened)) {
        ADD_FAILURE() << run.filled << " or " << run.opened << " is missing";
        continue;
      }
      EXPECT_NE(ReadAll(dir_ / run.filled).find(fmt::format("{{\"fill\":{},\"pad\":", r)), std::string::npos);
      EXPECT_EQ(Lines(dir_ / run.opened).at(0), fmt::format("{{\"next\":{}}}", r));
    }
    std::set<std::string> wantLeft;
    for (const auto& n : all)
      if (!c.removed.contains(n)) wantLeft.insert(n);
    EXPECT_EQ(got, wantLeft);
    EXPECT_EQ(got.size(), kAuditRetainedFiles);
  }
}

TEST_F(Journal, KeepsItsFilePastMidnightAndNamesTheOverflowByTheNewDate) {
  now_ = At("2024-05-01T23:59:59Z");
  makeFile("audit-2024-05-01.jsonl", kAuditMaxFileSize);
  auto j = open();
  ASSERT_TRUE(j);
  now_ = At("2024-05-02T00:00:01Z");
  ASSERT_TRUE(Put(*j, base::Json{{"k", 1}}));
  EXPECT_FALSE(fs::exists(dir_ / "audit-2024-05-02.jsonl"));
  EXPECT_EQ(fs::file_size(dir_ / "audit-2024-05-01.jsonl"),
            static_cast<std::uintmax_t>(kAuditMaxFileSize + 8));
  EXPECT_TRUE(fs::exists(dir_ / "audit-2024-05-02-1.jsonl"));
}

TEST_F(Journal, RetentionCountsAndRemovesOnlyJournalFiles) {
  // 29 older journal files, today's base file (full) and, after the rotation, its overflow: 31.
  for (int d = 1; d <= 29; ++d) makeFile(fmt::format("audit-2024-04-{:02d}.jsonl", d), 1);
  makeFile("audit-2024-05-01.jsonl", kAuditMaxFileSize);
  const std::vector<std::string> others = {"notes.txt", "audit-2024-01-01.json", "other-2024-01-01.jsonl",
                                           "aaa.jsonl"};
  for (const auto& n : others) makeFile(n, 1);
  fs::create_directories(dir_ / "audit-2000-01-01.jsonl");  // a directory never counts
  auto j = open();
  ASSERT_TRUE(j);

  ASSERT_TRUE(Put(*j, base::Json{{"k", 1}}));
  auto got = names();
  EXPECT_FALSE(got.contains("audit-2024-04-01.jsonl"));
  EXPECT_TRUE(got.contains("audit-2024-04-02.jsonl"));
  EXPECT_TRUE(got.contains("audit-2024-05-01.jsonl"));
  EXPECT_TRUE(got.contains("audit-2024-05-01-1.jsonl"));
  EXPECT_TRUE(got.contains("audit-2000-01-01.jsonl"));
  for (const auto& n : others) EXPECT_TRUE(got.contains(n)) << n;
  std::size_t journalFiles = 0;
  for (const auto& n : got) {
    journalFiles += n.starts_with("audit-") && n.ends_with(".jsonl") && n != "audit-2000-01-01.jsonl";
  }
  EXPECT_EQ(journalFiles, kAuditRetainedFiles);
}

TEST_F(Journal, CloseTwiceAndWriteAfterClose) {
  auto j = open();
  ASSERT_TRUE(j);
  ASSERT_TRUE(Put(*j, base::Json{{"k", 1}}));
  EXPECT_TRUE(j->Close());
  EXPECT_TRUE(j->Close());
  now_ = At("2024-05-03T08:00:00Z");
  std::atomic<int> failures = 0;
  j->Append(base::Json{{"k", 2}}, [&](const base::Error&) { ++failures; });  // written at once after Close
  EXPECT_EQ(ReadAll(dir_ / "audit-2024-05-03.jsonl"), "{\"k\":2}\n");
  j->AppendText("{\"k\":3}", [&](const base::Error&) { ++failures; });
  EXPECT_EQ(Lines(dir_ / "audit-2024-05-03.jsonl").size(), 2u);
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(Journal, Failures) {
  // The directory cannot be made below a regular file.
  fs::create_directories(root_);
  std::ofstream(root_ / "file").close();
  auto blocked = NewAuditJournal(root_ / "file" / "audit");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("create audit directory: ")) << blocked.error().message();

  // An entry that cannot be written as JSON leaves the file as it was.
  auto j = open();
  ASSERT_TRUE(j);
  auto st = Put(*j, base::Json{{"n", std::nan("")}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("marshal audit entry: ")) << st.error().message();
  std::string failed;
  j->Append(base::Json{{"n", std::nan("")}}, [&](const base::Error& e) { failed = e.message(); });
  ASSERT_TRUE(j->Close());  // waits for the queued write
  EXPECT_TRUE(failed.starts_with("marshal audit entry: ")) << failed;
  EXPECT_EQ(fs::file_size(dir_ / "audit-2024-05-01.jsonl"), 0u);
}

TEST_F(Journal, PruningNeverRemovesTheFileJustOpened) {
  struct Case {
    std::string name;
    std::vector<std::string> present;  // besides the day's full newest file
    std::string full, opened;
    std::size_t left;
  };
  std::vector<std::string> overflows, ahead;
  for (int n = 1; n <= 98; ++n) overflows.push_back(fmt::format("audit-2024-05-01-{}.jsonl", n));
  overflows.push_back("audit-2024-05-01.jsonl");
  for (int d = 1; d <= 30; ++d) ahead.push_back(fmt::format("audit-2031-01-{:02d}.jsonl", d));
  const std::vector<Case> cases = {
      {"the hundredth overflow is the newest", overflows, "audit-2024-05-01-99.jsonl",
       "audit-2024-05-01-100.jsonl", kAuditRetainedFiles},
      // Those were written before today's files and go first: the file that just filled stays too.
      {"files named by a clock once set ahead", ahead, "audit-2024-05-01.jsonl", "audit-2024-05-01-1.jsonl",
       kAuditRetainedFiles},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    for (const auto& n : c.present) makeFile(n, 1);
    makeFile(c.full, kAuditMaxFileSize);
    auto j = open();
    ASSERT_TRUE(j);
    ASSERT_TRUE(Put(*j, base::Json{{"k", "crossing"}}));
    ASSERT_TRUE(Put(*j, base::Json{{"k", "next"}}));
    EXPECT_EQ(ReadAll(dir_ / c.opened), "{\"k\":\"next\"}\n");
    EXPECT_EQ(names().size(), c.left) << "the 30 newest files, and the open file among them or beside them";
    EXPECT_TRUE(fs::exists(dir_ / c.full));
  }
}

// Removed, renamed or replaced under the journal: one warning, and the next entries go to a file at
// the day file's path.
TEST_F(Journal, ADayFileGoneFromItsPathIsOpenedAgain) {
  struct Case {
    std::string name;
    std::function<bool(const fs::path&)> change;  // false where the system refused it
    std::string want;                             // the day file at the end
  };
  const std::vector<Case> cases = {
      {"removed",
       [](const fs::path& p) {
         std::error_code ec;
         fs::remove(p, ec);
         return !fs::exists(p);
       },
       "{\"k\":2}\n{\"k\":3}\n"},
      {"renamed",
       [](const fs::path& p) {
         std::error_code ec;
         fs::rename(p, p.string() + ".1", ec);
         return !ec;
       },
       "{\"k\":2}\n{\"k\":3}\n"},
      {"replaced",
       [](const fs::path& p) {
         std::ofstream(p.string() + ".new") << "{\"other\":1}\n";
         std::error_code ec;
         fs::rename(p.string() + ".new", p, ec);
         return !ec;
       },
       "{\"other\":1}\n{\"k\":2}\n{\"k\":3}\n"},
      {"left in place", [](const fs::path&) { return true; }, "{\"k\":1}\n{\"k\":2}\n{\"k\":3}\n"},
  };
  const fs::path day = dir_ / "audit-2024-05-01.jsonl";
  std::string unchanged;
  for (const auto& c : cases)
    for (bool batched : {false, true}) {
      SCOPED_TRACE(c.name + (batched ? ", then a batch" : ", then single writes"));
      fs::remove_all(dir_);
      warnings_.clear();
      auto j = open();
      ASSERT_TRUE(j);
      ASSERT_TRUE(Put(*j, base::Json{{"k", 1}}));
      if (!c.change(day)) {
        if (!batched) unchanged += " " + c.name + ";";
        continue;
      }
      if (batched) {
        const std::vector<base::Json> next = {base::Json{{"k", 2}}, base::Json{{"k", 3}}};
        for (const auto& r : PutBatch(*j, next)) ASSERT_TRUE(r);
      } else {
        ASSERT_TRUE(Put(*j, base::Json{{"k", 2}}));
        ASSERT_TRUE(Put(*j, base::Json{{"k", 3}}));
      }
      EXPECT_EQ(ReadAll(day), c.want);
      const std::size_t want = c.name == "left in place" ? 0 : 1;
      ASSERT_EQ(warnings_.size(), want);
      if (want == 1) {
        EXPECT_EQ(warnings_[0], "warning: audit file " + day.string() +
                                    " is no longer at its path; opening the day's file again");
      }
    }
  if (!unchanged.empty())
    GTEST_SKIP() << "here an open file keeps its name until it is closed and cannot be replaced (wine, as "
                    "Windows without POSIX deletion); not checked:"
                 << unchanged;
}

// One batch of entries leaves the same files with the same bytes, and the same result per entry, as
// one write per entry: rotation inside the batch, pruning, entries that cannot be written as JSON.
TEST_F(Journal, ABatchWritesWhatOneWritePerEntryWould) {
  struct Case {
    std::string name;
    std::int64_t existing;            // size of the day's base file before the batch
    std::vector<std::int64_t> lines;  // line sizes; 0 for an entry that is no JSON
    int olderFiles = 0;               // journal files of earlier days
  };
  const std::int64_t M = kAuditMaxFileSize;
  const std::vector<Case> cases = {
      {"small batch into a fresh file", 0, {20, 30, 0, 40}},
      {"the crossing entry is the last in its file", M - 100, {50, 60, 70, 0, 80}},
      {"exactly at the limit does not rotate", M - 100, {40, 60, 30}},
      {"no JSON where the crossing would be", M - 100, {60, 0, 50, 20}},
      {"two rotations in one batch", M - 10, {20, M / 2, M / 2 + 10, 30}},
      {"a rotation prunes the oldest files", M - 10, {30, 40}, 30},
  };
  auto entryOf = [](std::int64_t line, int i) {
    if (line == 0) return base::Json{{"n", std::nan("")}};
    base::Json e = EntryOfLineSize(static_cast<std::size_t>(line));
    e["a"] = std::to_string(i % 10) + e["a"].get<std::string>().substr(1);
    return e;
  };
  auto contents = [&](const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = ReadAll(e.path());
    return out;
  };
  auto texts = [](const std::vector<base::Status>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r ? "ok" : r.error().message());
    return out;
  };
  const fs::path one = root_ / "one", batch = root_ / "batch";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<base::Json> entries;
    for (std::size_t i = 0; i < c.lines.size(); ++i)
      entries.push_back(entryOf(c.lines[i], static_cast<int>(i)));
    std::map<std::string, std::map<std::string, std::string>> files;
    std::map<std::string, std::vector<std::string>> results;
    for (const fs::path& dir : {one, batch}) {
      fs::remove_all(dir);
      dir_ = dir;
      for (int d = 1; d <= c.olderFiles; ++d) makeFile(fmt::format("audit-2024-04-{:02d}.jsonl", d), 1);
      makeFile("audit-2024-05-01.jsonl", c.existing);
      auto j = open();
      ASSERT_TRUE(j);
      std::vector<base::Status> got;
      if (dir == one) {
        for (const auto& e : entries) got.push_back(Put(*j, e));
      } else {
        got = PutBatch(*j, entries);
      }
      ASSERT_TRUE(Put(*j, base::Json{{"after", true}}));
      ASSERT_TRUE(j->Close());
      files[dir.filename().string()] = contents(dir);
      results[dir.filename().string()] = texts(got);
    }
    EXPECT_EQ(results["batch"], results["one"]);
    ASSERT_EQ(files["batch"].size(), files["one"].size());
    for (const auto& [name, text] : files["one"]) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(files["batch"].contains(name));
      EXPECT_TRUE(files["batch"][name] == text)
          << "sizes " << files["batch"][name].size() << " vs " << text.size();
    }
  }
}

// Entries queued while the writer lingers after a batch wait for it without a signal; Close writes
// them at once, and each failed entry has its own failure.
TEST_F(Journal, AppendsDuringTheLingerAreWrittenByClose) {
  auto made = NewAuditJournal(
      dir_, [this] { return now_.load(); }, {}, std::chrono::hours(1));
  ASSERT_TRUE(made);
  auto& j = *made;
  const fs::path day = dir_ / "audit-2024-05-01.jsonl";
  j->Append(base::Json{{"k", 1}}, {});
  ASSERT_TRUE(test::WaitUntil([&] { return !ReadAll(day).empty(); }));
  ASSERT_EQ(ReadAll(day), "{\"k\":1}\n");
  const auto before = j->writerStats().signals;
  std::vector<std::string> failures;
  for (int k = 2; k <= 4; ++k) {
    base::Json e = k == 3 ? base::Json{{"n", std::nan("")}} : base::Json{{"k", k}};
    j->Append(std::move(e), [&failures, k](const base::Error& err) {
      failures.push_back(std::to_string(k) + ": " + err.message());
    });
  }
  j->AppendText("{\"k\":5}", {});
  EXPECT_EQ(j->writerStats().signals, before);
  ASSERT_TRUE(j->Close());
  EXPECT_EQ(ReadAll(day), "{\"k\":1}\n{\"k\":2}\n{\"k\":4}\n{\"k\":5}\n");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].starts_with("3: marshal audit entry: ")) << failures[0];
}

// A write cut short by the file-size limit (the kernel writes what fits, then refuses the rest)
// takes back its part, so the next line starts on a line of its own.
TEST_F(Journal, AShortWriteIsTakenBack) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no file-size limit to cut a write short";
#else
  auto j = open();
  ASSERT_TRUE(j);
  ASSERT_TRUE(Put(*j, base::Json{{"k", 1}}));
  const fs::path day = dir_ / "audit-2024-05-01.jsonl";
  const auto before = fs::file_size(day);

  base::Status st;
  WithFileSizeLimit(before + 100, [&] { st = Put(*j, EntryOfLineSize(1000)); });

  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("write audit entry: write " + day.string() + ": "))
      << st.error().message();
  EXPECT_EQ(fs::file_size(day), before);
  ASSERT_TRUE(Put(*j, base::Json{{"k", 2}}));
  EXPECT_EQ(ReadAll(day), "{\"k\":1}\n{\"k\":2}\n");
#endif
}

// A batch write cut short is taken back and its entries are written one by one: those that fit are
// written, the one that does not gets its own failure, as one write per entry would have it.
TEST_F(Journal, AShortBatchWriteFallsBackToOneWritePerEntry) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no file-size limit to cut a write short";
#else
  auto j = open();
  ASSERT_TRUE(j);
  ASSERT_TRUE(Put(*j, base::Json{{"k", 1}}));
  const fs::path day = dir_ / "audit-2024-05-01.jsonl";
  const auto before = fs::file_size(day);
  const std::vector<base::Json> entries = {EntryOfLineSize(40), EntryOfLineSize(1000), EntryOfLineSize(50)};

  std::vector<base::Status> results;
  WithFileSizeLimit(before + 100, [&] { results = PutBatch(*j, entries); });

  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0]);
  ASSERT_FALSE(results[1]);
  EXPECT_TRUE(results[1].error().message().starts_with("write audit entry: write " + day.string() + ": "))
      << results[1].error().message();
  EXPECT_TRUE(results[2]);
  EXPECT_EQ(ReadAll(day), "{\"k\":1}\n" + *base::Write(entries[0]) + "\n" + *base::Write(entries[2]) + "\n");
#endif
}

// Many writers at once, across a rotation: every line lands whole in exactly one file.
TEST_F(Journal, ConcurrentAppendsLandWhole) {
  makeFile("audit-2024-05-01.jsonl", kAuditMaxFileSize - 200000);
  auto j = open();
  ASSERT_TRUE(j);
  constexpr int kThreads = 8, kPerThread = 150;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        base::Json e = {{"id", t * kPerThread + i}, {"pad", std::string(1000 + (i % 7) * 300, 'p')}};
        if (i % 2 == 0) {
          j->Append(std::move(e), [&](const base::Error&) { ++failures; });
        } else {
          j->AppendText(*base::Write(e), [&](const base::Error&) { ++failures; });
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(j->Close());
  EXPECT_EQ(failures.load(), 0);

  std::set<int> ids;
  for (const auto& name : names()) {
    std::string content = ReadAll(dir_ / name);
    if (name == "audit-2024-05-01.jsonl") content = content.substr(kAuditMaxFileSize - 200000);
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) {
      auto v = base::ParseJSON(line);
      ASSERT_TRUE(v) << name << ": " << line.substr(0, 80);
      ids.insert(static_cast<int>((*v)["id"].get<double>()));
    }
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_TRUE(fs::exists(dir_ / "audit-2024-05-01-1.jsonl"));
}

}  // namespace
}  // namespace corvane::bridge
