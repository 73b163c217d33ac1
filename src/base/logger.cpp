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

void Logger::log(std::string_view message) {
  std::string line = FormatLogTime(Now(), localTime_);
  line.reserve(line.size() + 2 + prefix_.size() + message.size());
  line += ' ';
  line += prefix_;
  line += message;
  if (line.back() != '\n') line += '\n';
  // One lock around the whole write keeps lines from different threads apart.
  std::lock_guard lock(mu_);
  sink_(ctx_, line);
}

Logger& DefaultLogger() {
  static Logger logger(stderrSink, nullptr, "", true);
  return logger;
}

}  // namespace corvane::base
