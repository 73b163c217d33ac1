#pragma once
// The stop context: cancelled once (by the interrupt), observed by whoever runs.
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace corvane::base {

class StopContext {
 public:
  void cancel();
  bool stopped() const { return stopped_.load(); }
  // Runs fn once when cancelled (at once when it already is). Callbacks run on the cancelling thread.
  void onStop(std::function<void()> fn);

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::vector<std::function<void()>> callbacks_;
};

}  // namespace corvane::base
