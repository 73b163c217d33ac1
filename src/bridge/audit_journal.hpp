#pragma once
// The action journal: append-only JSON-lines files named by UTC date in ~/.corvane/audit, an
// overflow file once the current one grows past 10 MiB, and only the 30 newest files kept.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "base/writer_wait.hpp"
#include "platform/files.hpp"

namespace corvane::bridge {

inline constexpr std::int64_t kAuditMaxFileSize = 10485760;
inline constexpr std::size_t kAuditRetainedFiles = 30;

// "audit-2024-05-01.jsonl" for any time on that UTC day.
std::string auditFileNameForDate(base::SystemTime t);

class AuditJournal {
 public:
  using Clock = std::function<base::SystemTime()>;
  using FailureHandler = std::function<void(const base::Error&)>;
  // Receives the journal's warning lines ("warning: ...").
  using WarningHandler = std::function<void(std::string_view)>;

  AuditJournal(const AuditJournal&) = delete;
  AuditJournal& operator=(const AuditJournal&) = delete;
  // Writes what is still queued, then closes.
  ~AuditJournal();

  // Appends the entry as one line on the journal's own thread, so that callers never wait for the
  // disk; rotates and prunes when the file has grown past the limit. A failed write goes to onFailure
  // there. When the queue is full, or after Close, it writes at once on the caller's thread.
  // What the writer finds queued is written as one batch, with one look at the file's path and one
  // write per file, leaving the files and each entry's result as one write per entry would.
  void Append(base::Json entry, FailureHandler onFailure);
  // Append of an entry the caller has written as JSON already (one line, no line feed).
  void AppendText(std::string entryJSON, FailureHandler onFailure);
  // Writes what is queued, stops the journal's thread and closes the current file. A later write
  // opens the day's newest file again.
  base::Status Close();

  const std::filesystem::path& dir() const { return dir_; }
  base::WriterWait::Stats writerStats();

 private:
  friend base::Result<std::unique_ptr<AuditJournal>> NewAuditJournal(std::filesystem::path dir, Clock clock,
                                                                     WarningHandler warn,
                                                                     std::chrono::milliseconds linger);
  AuditJournal(std::filesystem::path dir, Clock clock, WarningHandler warn, std::chrono::milliseconds linger)
      : dir_(std::move(dir)), clock_(std::move(clock)), warn_(std::move(warn)), wait_(linger) {}

  // One entry of a batch: a document, or its text when the caller wrote it already.
  struct BatchItem {
    const base::Json* entry = nullptr;
    const std::string* text = nullptr;
    base::Status result;
  };

  // Called with mu_ held.
  base::Status openCurrentForToday();
  base::Status reopenWhenGoneLocked();
  base::Status rotateLocked();
  base::Status rotateToDate(base::SystemTime t);
  void cleanOldFiles();
  void writeBatchLocked(std::span<BatchItem> items);
  void writeGroupLocked(std::span<BatchItem> items);
  base::Status writeLineLocked(std::string_view line);
  base::Status writeNow(BatchItem item);

  void enqueue(base::Json entry, std::string text, bool isText, FailureHandler onFailure);
  void drain();
  void stopWorker();

  std::mutex mu_;  // serialises opening, writing, rotating, pruning and closing
  const std::filesystem::path dir_;
  std::optional<platform::File> current_;
  std::int64_t size_ = 0;
  const std::int64_t maxSize_ = kAuditMaxFileSize;
  const Clock clock_;
  const WarningHandler warn_;
  // mu_: the lines of the batch being written and where each entry's line starts in them.
  std::string lines_;
  struct GroupLine {
    std::size_t item, start;
  };
  std::vector<GroupLine> group_;

  // The background queue; qmu_ is never held together with mu_.
  struct Queued {
    base::Json entry;
    std::string text;
    bool isText = false;
    FailureHandler onFailure;
  };
  static constexpr std::size_t kMaxQueued = 1024;
  std::mutex qmu_;
  std::condition_variable qcv_;
  std::vector<Queued> queue_;
  base::WriterWait wait_;  // qmu_
  bool stopping_ = false;
  std::thread worker_;
};

// Creates the directory (mode 0700) and opens the current day's newest file (mode 0600), cutting off
// a last line that has no line feed.
base::Result<std::unique_ptr<AuditJournal>> NewAuditJournal(
    std::filesystem::path dir, AuditJournal::Clock clock = base::Now, AuditJournal::WarningHandler warn = {},
    std::chrono::milliseconds linger = base::WriterWait::kDefaultLinger);

}  // namespace corvane::bridge
