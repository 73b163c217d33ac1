#include "bridge/io_pool.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "platform/platform.hpp"

namespace corvane::bridge {

namespace {
using Clock = std::chrono::steady_clock;
// Waits that have nothing to wait for are still bounded.
constexpr auto kIdleBound = std::chrono::seconds(5);
}  // namespace

IoPool::IoPool(boost::asio::io_context& ioc, IoPoolSettings settings) : ioc_(ioc), settings_(settings) {}

IoPool::~IoPool() { stop(); }

void IoPool::start() {
  if (!threads_.empty()) return;
  running_ = 1;
  threads_.emplace_back([this] { first(); });
  if (settings_.maxThreads <= 1) return;
  threads_.emplace_back([this] { monitor(); });
  for (std::size_t i = 1; i < settings_.maxThreads; ++i) threads_.emplace_back([this] { extra(); });
}

void IoPool::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  monitorCv_.notify_all();
  extraCv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void IoPool::wakeMonitor() {
  if (!asleep_.exchange(false)) return;
  std::lock_guard lock(mu_);
  monitorCv_.notify_one();
}

void IoPool::first() {
  if (settings_.spin.count() <= 0) {
    ioc_.run();
    return;
  }
  // Sleeps in the reactor until a handler runs, then polls until nothing has come for the spin.
  for (;;) {
    ioc_.run_one();
    if (ioc_.stopped()) return;
    for (auto until = Clock::now() + settings_.spin; Clock::now() < until;) {
      if (ioc_.poll() > 0) until = Clock::now() + settings_.spin;
      if (ioc_.stopped()) return;
    }
  }
}

void IoPool::monitor() {
  auto tick = settings_.fastTick;
  Clock::time_point probeSent{};
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (asleep_.load()) {
      monitorCv_.wait_for(lock, kIdleBound, [this] { return stopping_ || !asleep_.load(); });
      tick = settings_.fastTick;
      continue;
    }
    monitorCv_.wait_for(lock, tick, [this] { return stopping_; });
    if (stopping_) break;
    // The last probe waited too long, or still waits: work waits for a thread, so one more joins, one at
    // a time, while any is left to join.
    bool pending = probePending_.load(std::memory_order_acquire);
    auto waited = pending ? Clock::now() - probeSent : Clock::duration(probeLag_.load());
    if (waited >= settings_.lagLimit) {
      if (called_ == 0 && running_.load() < settings_.maxThreads) {
        ++called_;
        extraCv_.notify_one();
      }
      tick = settings_.fastTick;
    }
    if (pending) continue;
    if (!active_.exchange(false, std::memory_order_relaxed)) {
      // No request for a whole look: looked at less often, and not at all once that lasts.
      if (tick >= settings_.slowTick) {
        asleep_.store(true);
        // A request that came between the look and the mark saw the monitor awake and woke nobody.
        if (active_.load()) asleep_.store(false);
        continue;
      }
    }
    tick = std::min(tick * 2, settings_.slowTick);
    probeSent = Clock::now();
    probePending_.store(true, std::memory_order_release);
    lock.unlock();
    boost::asio::post(ioc_, [this, sent = probeSent] {
      probeLag_.store((Clock::now() - sent).count(), std::memory_order_relaxed);
      probePending_.store(false, std::memory_order_release);
    });
    lock.lock();
  }
}

void IoPool::extra() {
  std::unique_lock lock(mu_);
  for (;;) {
    extraCv_.wait_for(lock, kIdleBound, [this] { return stopping_ || called_ > 0; });
    if (stopping_) return;
    if (called_ == 0) continue;
    --called_;
    ++running_;
    lock.unlock();
    for (;;) {
      auto cpu = platform::ThreadCpuTime();
      auto wall = Clock::now();
      ioc_.run_for(settings_.window);
      if (ioc_.stopped()) break;
      double busy = std::chrono::duration<double>(platform::ThreadCpuTime() - cpu).count() /
                    std::max(1e-6, std::chrono::duration<double>(Clock::now() - wall).count());
      if (busy < settings_.minBusy) break;
    }
    --running_;
    // What this thread's last handler handed on as a continuation waits in the shared queue, and no thread
    // was woken for it: the one that stays may be asleep in the reactor. A post from outside wakes it.
    boost::asio::post(ioc_, [] {});
    lock.lock();
  }
}

}  // namespace corvane::bridge
