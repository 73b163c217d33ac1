#include "bridge/rate_limit_api.hpp"

#include "base/time.hpp"

namespace corvane::bridge {
// The clock is read under the lock: a reading taken before it could be older than the window start
// that another consumer just set, and would give a retry longer than the window.
RateDecision RateLimiter::Consume(std::string_view key) {
  std::lock_guard lock(mu_);
  return consumeLocked(key, base::MonotonicMillis());
}

RateDecision RateLimiter::consumeAt(std::string_view key, std::int64_t nowMs) {
  std::lock_guard lock(mu_);
  return consumeLocked(key, nowMs);
}

void RateLimiter::Release(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto it = buckets_.find(key); it != buckets_.end()) buckets_.erase(it);
}

RateDecision RateLimiter::consumeLocked(std::string_view key, std::int64_t nowMs) {
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    buckets_.emplace(std::string(key), rateBucket{nowMs, 1});
    return {true, 0};
  }
  rateBucket& bucket = it->second;
  // Saturated, so that a start far in the past still reads as long ago and a retry never goes negative.
  const std::int64_t elapsed = base::SaturatingSub(nowMs, bucket.windowStart);
  if (elapsed >= windowMs_) {
    bucket = rateBucket{nowMs, 1};
    return {true, 0};
  }
  if (bucket.count >= limit_) return {false, base::SaturatingSub(windowMs_, elapsed)};
  ++bucket.count;
  return {true, 0};
}

std::int64_t RetryAfterSeconds(std::int64_t retryAfterMs) {
  std::int64_t seconds = retryAfterMs / 1000 + (retryAfterMs % 1000 > 0 ? 1 : 0);
  return seconds < 1 ? 1 : seconds;
}

RateLimitToken ConsumeRateLimitToken(std::int64_t windowStartMs, std::int64_t count, std::int64_t nowMs) {
  // Callers may send any 64-bit values: the differences saturate instead of wrapping.
  if (count != 0 && base::SaturatingSub(nowMs, windowStartMs) < kMessageRateWindowMs) {
    bool allowed = count < kMessageRateLimit;
    return {
        allowed,
        allowed ? 0 : base::SaturatingAdd(base::SaturatingSub(windowStartMs, nowMs), kMessageRateWindowMs),
        windowStartMs, allowed ? count + 1 : count};
  }
  return {true, 0, nowMs, 1};
}

ConsumeRateLimitAnswer handleConsumeRateLimit(const ConsumeRateLimitRequest& request) {
  auto t = ConsumeRateLimitToken(request.windowStartMs, request.count, request.nowMs);
  return {t.allowed, t.retryAfterMs, t.windowStartMs, t.count};
}

}  // namespace corvane::bridge
