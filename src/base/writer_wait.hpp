#pragma once
// The hand-over between callers that queue work and the one thread that writes it, without a wake
// per item: waking another thread costs more than writing a line. After a batch the writer lingers
// a few milliseconds; what is queued meanwhile only joins the queue and is taken when the linger
// ends. Only a writer that found nothing and went to sleep is signalled, or one whose queue is
// filling up.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace corvane::base {

class WriterWait {
 public:
  static constexpr std::chrono::milliseconds kDefaultLinger{3};

  explicit WriterWait(std::chrono::milliseconds linger = kDefaultLinger) : linger_(linger) {}

  // Counters for tests, read under the queue's lock.
  struct Stats {
    bool asleep = false;
    std::uint64_t signals = 0;  // notifications callers had to send
    std::uint64_t sleeps = 0;   // times the writer went to sleep with nothing left to do
  };

  // Called by a caller with the queue's lock held, after it queued: whether it must notify the writer
  // (once it has let the lock go). filling: the queue just crossed the mark past which it should not
  // wait for the end of a linger.
  bool queued(bool filling) {
    if (!asleep_ && !filling) return false;
    asleep_ = false;
    ++stats_.signals;
    return true;
  }

  // Called by the writer with the queue's lock held; returns once ready() holds. After a batch it
  // first lingers; then (or at once otherwise) it sleeps until notified, with no periodic wake.
  template <class Ready>
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, bool afterBatch, Ready ready) {
    if (afterBatch && cv.wait_for(lock, linger_, ready)) return;
    // Asleep again after every wake that finds nothing (a flush may have taken the queue), or no
    // caller would signal it.
    while (!ready()) {
      asleep_ = true;
      ++stats_.sleeps;
      cv.wait(lock);
    }
    asleep_ = false;
  }

  Stats stats() const {
    Stats s = stats_;
    s.asleep = asleep_;
    return s;
  }

 private:
  const std::chrono::milliseconds linger_;
  bool asleep_ = false;
  Stats stats_;
};

}  // namespace corvane::base
