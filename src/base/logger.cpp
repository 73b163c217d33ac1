#include "base/logger.hpp"

#include "base/time.hpp"
#include "platform/platform.hpp"

namespace corvane::base {
namespace {

void stderrSink(void*, std::string_view line) { platform::WriteStderr(line); }

}  // namespace

Logger::Logger() : Logger(stderrSink, nullptr) {}

Logger::Logger(Sink sink, void* ctx, std::string prefix, bool localTime)
    : sink_(sink ? sink : stderrSink), ctx_(ctx), prefix_(std::move(prefix)), localTime_(localTime) {}

Logger::~Logger() { stopWriter(); }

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

void Logger::log(std::string_view message) {
  std::string line = FormatLogTime(Now(), localTime_);
  line.reserve(line.size() + 2 + prefix_.size() + message.size());
  line += ' ';
  line += prefix_;
  line += message;
  if (line.back() != '\n') line += '\n';
  bool queued = false, wake = false;
  {
    std::lock_guard lock(qmu_);
    if (threaded_ && !stopping_ && queued_.size() + line.size() <= kMaxQueuedBytes) {
      wake = queued_.empty();
      queued_ += line;
      queued = true;
    }
  }
  if (queued) {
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

void Logger::writeQueuedLocked() {
  batch_.clear();
  if (batch_.capacity() > kMaxQueuedBytes / 4) std::string().swap(batch_);  // a burst keeps no memory
  {
    std::lock_guard lock(qmu_);
    batch_.swap(queued_);
  }
  if (!batch_.empty()) sink_(ctx_, batch_);
}

std::size_t Logger::queuedBytes() {
  std::lock_guard lock(qmu_);
  return queued_.size();
}

void Logger::flush() {
  std::lock_guard lock(sinkMu_);
  writeQueuedLocked();
}

void Logger::startWriter() {
  std::lock_guard lock(qmu_);
  if (threaded_ || stopping_) return;
  threaded_ = true;
  writer_ = std::thread([this] { writerLoop(); });
}

void Logger::writerLoop() {
  for (;;) {
    {
      std::unique_lock lock(qmu_);
      qcv_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
      if (stopping_ && queued_.empty()) return;
    }
    flush();
  }
}

Logger& DefaultLogger() {
  static Logger logger(stderrSink, nullptr, "", true);
  return logger;
}

}  // namespace corvane::base
