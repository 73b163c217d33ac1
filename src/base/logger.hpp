#pragma once
// The process logger: "2025/03/05 16:07:09 corvane-core <message>" per line on one stream, whole
// lines even when many threads log at once.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/time.hpp"
#include "base/writer_wait.hpp"

namespace corvane::base {

class Logger {
 public:
  // A sink receives whole lines (a writer thread hands it several at once); the default writes to
  // standard error.
  using Sink = void (*)(void* ctx, std::string_view lines);
  // Where a line's time comes from: the system clock, or a test's own.
  using Clock = SystemTime (*)();

  Logger();  // standard error, prefix "corvane-core "
  Logger(Sink sink, void* ctx, std::string prefix = "corvane-core ", bool localTime = false,
         std::chrono::milliseconds linger = WriterWait::kDefaultLinger, Clock clock = &Now);
  ~Logger();  // writes what is still queued
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void log(std::string_view message);
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    vlogf(f, fmt::make_format_args(args...));
  }
  // Formats on the stack: a line of a few hundred bytes is queued without an allocation of its own.
  void vlogf(fmt::string_view f, fmt::format_args args);

  // From here on lines are queued for a writer thread instead of written by the caller, in the same
  // order. The writer is not woken per line (see WriterWait). A full queue makes the caller write (the
  // queue and its own line) rather than drop.
  void startWriter();
  // Returns once every line logged before the call is with the sink.
  void flush();
  // Ends the writer thread after the queue is written; later lines are written by their callers.
  void stopWriter();

  std::size_t queuedBytes();
  WriterWait::Stats writerStats();

  static constexpr std::size_t kMaxQueuedBytes = 256 * 1024;

 private:
  void writeQueuedLocked();  // sinkMu_ held
  void writerLoop();
  // qmu_ held: the line's time, formatted once per second.
  std::string_view stampLocked(SystemTime t);

  Sink sink_;
  void* ctx_;
  Clock clock_;
  std::string prefix_;
  bool localTime_;
  std::mutex sinkMu_;  // one writer at a time, queue batches in order
  std::mutex qmu_;
  std::condition_variable qcv_;
  std::string queued_;            // whole lines, oldest first
  std::string batch_;             // sinkMu_: the lines being written, kept for its capacity
  WriterWait wait_;               // qmu_
  std::int64_t stampSecond_ = 0;  // qmu_: the second stamp_ was formatted for
  std::string stamp_;             // qmu_
  bool threaded_ = false;
  bool stopping_ = false;
  std::thread writer_;
};

// The platform's default logger: local time, no prefix, standard error (the writeJSON failure line).
Logger& DefaultLogger();

}  // namespace corvane::base
