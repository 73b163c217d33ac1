#pragma once
// The network threads of one io_context. One thread always runs it; more join while work waits for a thread,
// and leave once they find little to do. On a quiet pool every thread more costs a wake of another thread per
// socket event (one leads, one follows), which is dearer than the work of a call; under load they are what
// serves sessions side by side.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace corvane::bridge {

struct IoPoolSettings {
  std::size_t maxThreads = 4;
  // Work that waits this long for a thread calls one more in.
  std::chrono::microseconds lagLimit{1000};
  // How often a loaded pool is looked at; a pool with no requests is not looked at at all.
  std::chrono::microseconds fastTick{1000};
  std::chrono::microseconds slowTick{8000};
  // A thread that joined looks at its own share of work this often, and leaves below minBusy.
  std::chrono::milliseconds window{40};
  double minBusy = 0.4;
  // After its last handler, the thread that always runs keeps looking for work this long before it sleeps:
  // waking a sleeping thread costs more than a peer's round trip, whose answer then comes within the look.
  // Zero: it sleeps at once.
  std::chrono::microseconds spin{150};
};

class IoPool {
 public:
  explicit IoPool(boost::asio::io_context& ioc, IoPoolSettings settings = {});
  ~IoPool();  // stop()
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  void start();
  // Joins every thread once the io_context is stopped (the caller stops it first).
  void stop();

  // Called for every request: a pool that went quiet is looked at again. The store and the load are
  // sequentially consistent against the monitor's own pair (it marks itself asleep, then looks for a
  // request), so that one of the two always sees the other and no wake is lost; the store, the dear part,
  // happens once per look.
  void noteActivity() {
    if (!active_.load(std::memory_order_relaxed)) active_.store(true);
    if (asleep_.load()) wakeMonitor();
  }

  // Threads running the io_context now (the one that always does included).
  std::size_t running() const { return running_.load(); }
  // False while the monitor sleeps until the next request.
  bool watching() const { return !asleep_.load(); }

 private:
  void first();
  void monitor();
  void extra();
  void wakeMonitor();

  boost::asio::io_context& ioc_;
  const IoPoolSettings settings_;
  std::mutex mu_;
  std::condition_variable monitorCv_;
  std::condition_variable extraCv_;
  bool stopping_ = false;   // mu_
  std::size_t called_ = 0;  // mu_: threads asked to join that have not yet
  std::atomic<std::size_t> running_{0};
  std::atomic<bool> active_{false};  // a request came since the monitor last looked
  std::atomic<bool> asleep_{false};  // the monitor waits for a request
  std::atomic<bool> probePending_{false};
  std::atomic<std::int64_t> probeLag_{0};  // steady-clock ticks the last probe waited
  std::vector<std::thread> threads_;
};

}  // namespace corvane::bridge
