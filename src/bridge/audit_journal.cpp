#include "bridge/audit_journal.hpp"

#include <algorithm>
#include <vector>

#include "base/path_text.hpp"
#include "base/text.hpp"
#include "platform/platform.hpp"

namespace corvane::bridge {

namespace {
constexpr int kDirMode = 0700;
constexpr int kFileMode = 0600;
constexpr std::string_view kPrefix = "audit-", kSuffix = ".jsonl";
// "audit-" and a date "YYYY-MM-DD".
constexpr std::size_t kDayStemSize = kPrefix.size() + 10;

// Where a journal file stands among the others, oldest first: its day, then the base file before the
// overflow files by their number as a number. A name of another form is ordered by its whole text,
// after the dated files of a day whose stem it starts with.
struct JournalName {
  std::string name;
  std::size_t stemSize;  // the leading part compared as text
  std::int64_t number;   // 0 for a day's base file, N for its overflow file N

  std::string_view stem() const { return std::string_view(name).substr(0, stemSize); }
  friend bool operator<(const JournalName& a, const JournalName& b) {
    if (auto c = a.stem().compare(b.stem()); c != 0) return c < 0;
    return a.number < b.number;
  }
};

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The "YYYY-MM-DD" after "audit-", or empty when the name holds none there.
std::string_view nameDate(std::string_view name) {
  if (name.size() < kDayStemSize || !name.starts_with(kPrefix)) return {};
  const std::string_view date = name.substr(kPrefix.size(), 10);
  if (!isDigits(date.substr(0, 4)) || date[4] != '-' || !isDigits(date.substr(5, 2)) || date[7] != '-' ||
      !isDigits(date.substr(8, 2)))
    return {};
  return date;
}

// Only what rotation writes counts as a number: "-7", not "-07", "-0" or a number past 18 digits.
JournalName journalName(std::string name) {
  JournalName out{std::move(name), 0, -1};
  const std::string_view n = out.name;
  out.stemSize = n.size();
  if (n.size() < kDayStemSize + kSuffix.size() || !n.ends_with(kSuffix) || nameDate(n).empty()) return out;
  std::string_view rest = n.substr(kDayStemSize, n.size() - kDayStemSize - kSuffix.size());
  std::int64_t number = 0;
  if (!rest.empty()) {
    if (rest[0] != '-') return out;
    rest.remove_prefix(1);
    if (!isDigits(rest) || rest[0] == '0' || rest.size() > 18) return out;
    for (char c : rest) number = number * 10 + (c - '0');
  }
  out.stemSize = kDayStemSize;
  out.number = number;
  return out;
}

// The highest overflow number among the day's names (0: only the base file, or none); stem is the
// day's base name without ".jsonl".
std::int64_t highestNumber(std::vector<platform::DirEntry>& entries, std::string_view stem, bool withDirs) {
  std::int64_t highest = 0;
  for (auto& e : entries) {
    if (e.isDir && !withDirs) continue;
    JournalName j = journalName(std::move(e.name));
    if (j.stem() == stem) highest = std::max(highest, j.number);
  }
  return highest;
}

// The bytes after the file's last line feed: a line that a kill or a power loss cut short.
base::Result<std::int64_t> tornTailSize(const platform::File& file, std::int64_t size) {
  constexpr std::int64_t kChunk = 64 * 1024;
  for (std::int64_t end = size; end > 0;) {
    const std::int64_t start = std::max<std::int64_t>(0, end - kChunk);
    auto bytes = file.ReadAt(start, static_cast<std::size_t>(end - start));
    if (!bytes) return std::unexpected(bytes.error());
    if (static_cast<std::int64_t>(bytes->size()) != end - start)
      return base::Fail("read " + base::PathText(file.path()) + ": the file got shorter");
    if (auto lf = bytes->rfind('\n'); lf != std::string::npos)
      return size - (start + static_cast<std::int64_t>(lf) + 1);
    end = start;
  }
  return size;
}

}  // namespace

std::string auditFileNameForDate(base::SystemTime t) {
  return std::string(kPrefix) + base::FormatDateUTC(t) + std::string(kSuffix);
}

base::Result<std::unique_ptr<AuditJournal>> NewAuditJournal(std::filesystem::path dir,
                                                            AuditJournal::Clock clock,
                                                            AuditJournal::WarningHandler warn,
                                                            std::chrono::milliseconds linger) {
  if (auto st = platform::MakeDirs(dir, kDirMode); !st) {
    return std::unexpected(base::Error::Wrap("create audit directory: ", st.error()));
  }
  std::unique_ptr<AuditJournal> j(
      new AuditJournal(std::move(dir), std::move(clock), std::move(warn), linger));
  if (auto st = j->openCurrentForToday(); !st) return std::unexpected(st.error());
  return j;
}

AuditJournal::~AuditJournal() { stopWorker(); }

base::Status AuditJournal::openCurrentForToday() {
  std::string name = auditFileNameForDate(clock_());
  // A restart goes on in the day's newest file: entries appended to a file with a lower number would
  // be pruned before older ones. When the listing fails the base file is the best guess.
  if (auto entries = platform::ListDir(dir_)) {
    const std::string stem = name.substr(0, name.size() - kSuffix.size());
    if (auto n = highestNumber(*entries, stem, false); n > 0)
      name = stem + "-" + std::to_string(n) + std::string(kSuffix);
  }
  auto file = platform::File::OpenAppend(dir_ / name, kFileMode);
  if (!file) return std::unexpected(base::Error::Wrap("open current audit file: ", file.error()));
  auto size = file->Size();
  if (!size) {
    (void)file->Close();
    return std::unexpected(base::Error::Wrap("stat current audit file: ", size.error()));
  }
  // A line cut short by a kill or a power loss would take the next entry with it into one line that
  // no reader parses. When the tail cannot be read the file is appended to as it is.
  if (*size > 0) {
    if (auto torn = tornTailSize(*file, *size); torn && *torn > 0) {
      const std::string path = base::PathText(file->path());
      if (auto cut = file->Truncate(*size - *torn); cut) {
        *size -= *torn;
        if (warn_)
          warn_("warning: audit journal " + path + ": cut a torn last line of " + std::to_string(*torn) +
                " bytes");
      } else if (warn_) {
        warn_("warning: audit journal " + path + ": torn last line left in place: " + cut.error().message());
      }
    }
  }
  current_ = std::move(*file);
  size_ = *size;
  return {};
}

// A file removed or renamed under the process would take every later entry with it unseen.
base::Status AuditJournal::reopenWhenGoneLocked() {
  auto at = current_->IsAtPath();
  // When the check itself fails the open file is still the best place for the entry.
  if (!at || *at) return {};
  if (warn_) {
    warn_("warning: audit file " + current_->path().string() +
          " is no longer at its path; opening the day's file again");
  }
  (void)current_->Close();
  current_.reset();
  size_ = 0;
  return openCurrentForToday();
}

base::Status AuditJournal::writeNow(BatchItem item) {
  std::lock_guard lock(mu_);
  writeBatchLocked({&item, 1});
  return item.result;
}

// The entries' lines are gathered and written together up to the one that takes the file past the
// limit, which stays the last in that file as a write of its own would leave it.
void AuditJournal::writeBatchLocked(std::span<BatchItem> items) {
  lines_.clear();
  group_.clear();
  bool checked = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    BatchItem& item = items[i];
    if (!current_) {
      if (auto st = openCurrentForToday(); !st) {
        item.result = std::unexpected(st.error());
        continue;
      }
      checked = true;
    } else if (!checked) {
      checked = true;
      if (auto st = reopenWhenGoneLocked(); !st) {
        item.result = std::unexpected(st.error());
        continue;
      }
    }
    const std::size_t start = lines_.size();
    if (item.text != nullptr) {
      lines_ += *item.text;
    } else {
      auto line = base::Write(*item.entry);
      if (!line) {
        item.result = std::unexpected(base::Error::Wrap("marshal audit entry: ", line.error()));
        continue;
      }
      lines_ += *line;
    }
    lines_ += '\n';
    group_.push_back({i, start});
    if (size_ + static_cast<std::int64_t>(lines_.size()) > maxSize_) writeGroupLocked(items);
  }
  writeGroupLocked(items);
  // A burst keeps no memory.
  if (lines_.capacity() > 1024 * 1024) std::string().swap(lines_);
}

void AuditJournal::writeGroupLocked(std::span<BatchItem> items) {
  if (group_.empty()) return;
  auto lineOf = [&](std::size_t k) {
    const std::size_t end = k + 1 < group_.size() ? group_[k + 1].start : lines_.size();
    return std::string_view(lines_).substr(group_[k].start, end - group_[k].start);
  };
  if (auto st = current_->Write(lines_); st) {
    size_ += static_cast<std::int64_t>(lines_.size());
    if (size_ > maxSize_) {
      if (auto rotated = rotateLocked(); !rotated) items[group_.back().item].result = rotated;
      else cleanOldFiles();
    }
  } else if (auto cut = current_->Truncate(size_); !cut) {
    // What is in the file now is unknown: each entry of the write gets the failure a write of its
    // own would have reported.
    base::Error err = base::Error::Wrap("write audit entry: ",
                                        base::Error(st.error().message() + "; " + cut.error().message()));
    for (const auto& g : group_) items[g.item].result = std::unexpected(err);
  } else {
    // Taken back whole: each entry is written on its own, for its own result.
    for (std::size_t k = 0; k < group_.size(); ++k) items[group_[k].item].result = writeLineLocked(lineOf(k));
  }
  lines_.clear();
  group_.clear();
}

base::Status AuditJournal::writeLineLocked(std::string_view line) {
  if (!current_) {
    if (auto st = openCurrentForToday(); !st) return st;
  }
  if (auto st = current_->Write(line); !st) {
    // Part of the line may have reached the file (a full disk); the next line must start whole.
    base::Error err = st.error();
    if (auto cut = current_->Truncate(size_); !cut)
      err = base::Error(err.message() + "; " + cut.error().message());
    return std::unexpected(base::Error::Wrap("write audit entry: ", err));
  }
  size_ += static_cast<std::int64_t>(line.size());
  if (size_ > maxSize_) {
    if (auto st = rotateLocked(); !st) return st;
    cleanOldFiles();
  }
  return {};
}

base::Status AuditJournal::rotateLocked() { return rotateToDate(clock_()); }

base::Status AuditJournal::rotateToDate(base::SystemTime t) {
  if (current_) {
    // The file is released even when closing it fails; keeping it would fail every later write,
    // so the next write opens the day's file again instead.
    auto st = current_->Close();
    current_.reset();
    size_ = 0;
    if (!st) return std::unexpected(base::Error::Wrap("close current audit file: ", st.error()));
  }
  std::string base = auditFileNameForDate(t);
  base.resize(base.size() - kSuffix.size());
  // One past the day's highest number, never a gap that pruning left: pruning takes the lowest
  // numbers first, so a file written into a gap would be the next to go.
  auto entries = platform::ListDir(dir_);
  if (!entries) return std::unexpected(base::Error::Wrap("stat rotated audit file: ", entries.error()));
  for (std::int64_t n = highestNumber(*entries, base, true) + 1;; ++n) {
    std::filesystem::path candidate = dir_ / (base + "-" + std::to_string(n) + ".jsonl");
    auto info = platform::StatPath(candidate);
    if (!info) return std::unexpected(base::Error::Wrap("stat rotated audit file: ", info.error()));
    if (*info) continue;
    auto created = platform::File::CreateNew(candidate, kFileMode);
    if (!created) return std::unexpected(base::Error::Wrap("open rotated audit file: ", created.error()));
    if (!*created) continue;  // made by someone else since the check
    current_ = std::move(**created);
    size_ = 0;
    return {};
  }
}

void AuditJournal::cleanOldFiles() {
  auto entries = platform::ListDir(dir_);
  if (!entries) return;
  std::vector<JournalName> names;
  for (auto& e : *entries) {
    if (!e.isDir && base::HasPrefix(e.name, kPrefix) && base::HasSuffix(e.name, kSuffix))
      names.push_back(journalName(std::move(e.name)));
  }
  if (names.size() <= kAuditRetainedFiles) return;
  // A file named for a day after today was written by a clock once set ahead, so before today's files:
  // those go first.
  const std::string today = base::FormatDateUTC(clock_());
  auto ahead = [&today](const JournalName& j) { return nameDate(j.name) > today; };
  std::sort(names.begin(), names.end(), [&](const JournalName& a, const JournalName& b) {
    if (const bool aheadA = ahead(a), aheadB = ahead(b); aheadA != aheadB) return aheadA;
    return a < b;
  });
  // The file being written always stays, whatever the names of the others.
  const std::string open = current_ ? current_->path().filename().string() : std::string();
  for (std::size_t i = 0; i + kAuditRetainedFiles < names.size(); ++i) {
    if (names[i].name != open) (void)platform::RemoveIfExists(dir_ / names[i].name);
  }
}

void AuditJournal::Append(base::Json entry, FailureHandler onFailure) {
  enqueue(std::move(entry), {}, false, std::move(onFailure));
}

void AuditJournal::AppendText(std::string entryJSON, FailureHandler onFailure) {
  enqueue(nullptr, std::move(entryJSON), true, std::move(onFailure));
}

void AuditJournal::enqueue(base::Json entry, std::string text, bool isText, FailureHandler onFailure) {
  bool queued = false, wake = false;
  {
    std::lock_guard lock(qmu_);
    if (!stopping_ && queue_.size() < kMaxQueued) {
      if (!worker_.joinable()) worker_ = std::thread([this] { drain(); });
      queue_.push_back({std::move(entry), std::move(text), isText, std::move(onFailure)});
      wake = wait_.queued(queue_.size() == kMaxQueued / 2);
      queued = true;
    }
  }
  if (queued) {
    // Woken once the lock is let go, so that the writer does not wake only to wait for it.
    if (wake) qcv_.notify_one();
    return;
  }
  // A full queue makes the caller wait for the disk rather than lose the entry.
  BatchItem item;
  if (isText) item.text = &text;
  else item.entry = &entry;
  if (auto st = writeNow(item); !st && onFailure) onFailure(st.error());
}

void AuditJournal::drain() {
  std::vector<Queued> batch;
  std::vector<BatchItem> items;
  bool wrote = false;
  std::unique_lock lock(qmu_);
  while (true) {
    wait_.wait(lock, qcv_, wrote, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything is written
    batch.swap(queue_);
    lock.unlock();
    items.assign(batch.size(), BatchItem{});
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (batch[i].isText) items[i].text = &batch[i].text;
      else items[i].entry = &batch[i].entry;
    }
    {
      std::lock_guard write(mu_);
      writeBatchLocked(items);
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!items[i].result && batch[i].onFailure) batch[i].onFailure(items[i].result.error());
    }
    batch.clear();
    wrote = true;
    lock.lock();
  }
}

base::WriterWait::Stats AuditJournal::writerStats() {
  std::lock_guard lock(qmu_);
  return wait_.stats();
}

void AuditJournal::stopWorker() {
  std::thread worker;
  {
    std::lock_guard lock(qmu_);
    stopping_ = true;
    qcv_.notify_all();
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

base::Status AuditJournal::Close() {
  stopWorker();
  std::lock_guard lock(mu_);
  if (!current_) return {};
  auto st = current_->Close();
  current_.reset();
  size_ = 0;
  if (!st) return std::unexpected(base::Error::Wrap("close audit file: ", st.error()));
  return {};
}

}  // namespace corvane::bridge
