#pragma once
// Waiting in tests: for a state, never for a fixed time. A loaded machine may take seconds for what
// takes a millisecond here, so every bound is generous and a wait ends as soon as its state holds.
#include <chrono>
#include <thread>

namespace corvane::test {

inline constexpr std::chrono::milliseconds kWaitBound{10000};

// True once pred() holds, false when the bound passes first. pred is polled every millisecond.
template <class Pred>
bool WaitUntil(Pred&& pred, std::chrono::milliseconds bound = kWaitBound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace corvane::test
