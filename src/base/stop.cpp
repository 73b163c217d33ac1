#include "base/stop.hpp"

#include <utility>

namespace corvane::base {

void StopContext::cancel() {
  if (stopped_.exchange(true)) return;
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    run.swap(callbacks_);
  }
  for (auto& fn : run) fn();
}

void StopContext::onStop(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    // Checked under the lock: cancel() sets the flag before it takes the list, so a callback is
    // either in the list it takes or sees the flag here.
    if (!stopped_.load()) {
      callbacks_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace corvane::base
