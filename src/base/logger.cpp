/*
 * Logger turns each message into one line of time stamp, space, prefix and text, adds a line feed
 * when the text lacks one, and hands it to a sink function (stderr by default). Before startWriter
 * runs, every line goes straight to the sink under sinkMu_. After it, lines are appended to a
 * byte-capped queue under qmu_, and a writer thread drains that queue through flush. A line that
 * would overflow the queue, or that arrives while stopping, is written directly, but only after
 * whatever is already queued. stopWriter, which the destructor calls, joins the thread and then
 * flushes.
 */
#include "base/logger.hpp"

#include "base/time.hpp"
#include "platform/platform.hpp"

namespace corvane::base {
namespace {

void stderrSink(void*, std::string_view line) { platform::WriteStderr(line); }

}  // namespace

Logger::Logger() : Logger(stderrSink, nullptr) {}

Logger::Logger(Sink sink, void* ctx, std::string prefix, bool localTime, std::chrono::milliseconds linger,
               Clock clock)
    : sink_(sink ? sink : stderrSink),
      ctx_(ctx),
      clock_(clock ? clock : &Now),
      prefix_(std::move(prefix)),
      localTime_(localTime),
      wait_(linger) {}

Logger::~Logger() { stopWriter(); }

// The thread is moved out under qmu_ so that join runs without holding that lock. The closing
// flush writes anything still queued.
void Logger::stopWriter() {
  std::thread writer;
  {
    std::lock_guard lock(qmu_);
    stopping_ = true;
    writer = std::move(writer_);
  }
  qcv_.notify_all();
  if (writer.joinable()) writer.join();
  flush();
}

// The stamp is reformatted only when the second changes. Callers must hold qmu_, because stamp_
// and stampSecond_ are shared between threads.
std::string_view Logger::stampLocked(SystemTime t) {
  const std::int64_t second = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  if (stamp_.empty() || second != stampSecond_) {
    stamp_ = FormatLogTime(t, localTime_);
    stampSecond_ = second;
  }
  return stamp_;
}

void Logger::log(std::string_view message) {
  const SystemTime now = clock_();
  const bool feed = message.empty() || message.back() != '\n';
  auto append = [&](std::string& out, std::string_view stamp) {
    out += stamp;
    out += ' ';
    out += prefix_;
    out += message;
    if (feed) out += '\n';
  };
  std::string line;
  bool wake = false;
  {
    std::lock_guard lock(qmu_);
    const std::string_view stamp = stampLocked(now);
    const std::size_t size = stamp.size() + 1 + prefix_.size() + message.size() + (feed ? 1 : 0);
    if (threaded_ && !stopping_ && queued_.size() + size <= kMaxQueuedBytes) {
      const std::size_t before = queued_.size();
      append(queued_, stamp);
      constexpr std::size_t kFilling = kMaxQueuedBytes / 2;
      // wait_ is told whether this append took the queue from below half the cap to half or more.
      // Its answer decides whether the writer is notified.
      wake = wait_.queued(before < kFilling && queued_.size() >= kFilling);
    } else {
      line.reserve(size);
      append(line, stamp);
    }
  }
  if (line.empty()) {
    // Woken once the lock is let go, so that the writer does not wake only to wait for it.
    if (wake) qcv_.notify_one();
    return;
  }
  // One lock around the whole write keeps lines from different threads apart; what is queued goes
  // first, so that no line overtakes an earlier one.
  std::lock_guard lock(sinkMu_);
  writeQueuedLocked();
  sink_(ctx_, line);
}

void Logger::vlogf(fmt::string_view f, fmt::format_args args) {
  fmt::memory_buffer line;
  fmt::vformat_to(std::back_inserter(line), f, args);
  log(std::string_view(line.data(), line.size()));
}

void Logger::writeQueuedLocked() {
  batch_.clear();
  if (batch_.capacity() > kMaxQueuedBytes / 4) std::string().swap(batch_);  // a burst keeps no memory
  {
    std::lock_guard lock(qmu_);
    // Swapping under qmu_ holds that lock only for the swap, not for the sink call. Lines queued
    // during the write land in the fresh queue_.
    batch_.swap(queued_);
  }
  if (!batch_.empty()) sink_(ctx_, batch_);
}

std::size_t Logger::queuedBytes() {
  std::lock_guard lock(qmu_);
  return queued_.size();
}

WriterWait::Stats Logger::writerStats() {
  std::lock_guard lock(qmu_);
  return wait_.stats();
}

void Logger::flush() {
  std::lock_guard lock(sinkMu_);
  writeQueuedLocked();
}

void Logger::startWriter() {
  std::lock_guard lock(qmu_);
  // Starting twice, or after stopping, does nothing.
  if (threaded_ || stopping_) return;
  threaded_ = true;
  writer_ = std::thread([this] { writerLoop(); });
}

void Logger::writerLoop() {
  bool wrote = false;
  for (;;) {
    {
      std::unique_lock lock(qmu_);
      // The loop returns only when stopping and the queue is empty, so queued lines are drained
      // before the thread ends.
      wait_.wait(lock, qcv_, wrote, [this] { return stopping_ || !queued_.empty(); });
      if (stopping_ && queued_.empty()) return;
    }
    flush();
    wrote = true;
  }
}

Logger& DefaultLogger() {
  // The default logger writes to stderr with an empty prefix and local-time stamps.
  static Logger logger(stderrSink, nullptr, "", true);
  return logger;
}

}  // namespace corvane::base
