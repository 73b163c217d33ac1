#pragma once
// The process logger: "2025/03/05 16:07:09 corvane-core <message>" per line on one stream, whole
// lines even when many threads log at once.
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace corvane::base {

class Logger {
 public:
  // A sink receives whole lines; the default writes to standard error.
  using Sink = void (*)(void* ctx, std::string_view line);

  Logger();  // standard error, prefix "corvane-core "
  Logger(Sink sink, void* ctx, std::string prefix = "corvane-core ", bool localTime = false);

  void log(std::string_view message);
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    log(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  Sink sink_;
  void* ctx_;
  std::string prefix_;
  bool localTime_;
  std::mutex mu_;
};

// The platform's default logger: local time, no prefix, standard error (the writeJSON failure line).
Logger& DefaultLogger();

}  // namespace corvane::base
