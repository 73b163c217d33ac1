#pragma once
// The fixed-window message rate limiter of the MCP HTTP transport, and its stateless twin served to
// the extension at "/api/ratelimit/consume".
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.hpp"
#include "base/string_map.hpp"

namespace corvane::bridge {

inline constexpr int kMessageRateLimit = 60;
inline constexpr std::int64_t kMessageRateWindowMs = 60000;
// The posted messages of an SSE session are counted under this prefix and the session id.
inline constexpr std::string_view kMessageRateKeyPrefix = "sse:";

struct RateDecision {
  bool allowed = false;
  std::int64_t retryAfterMs = 0;  // 0 when allowed
};

struct rateBucket {
  std::int64_t windowStart = 0;  // monotonic milliseconds
  int count = 0;
};

class RateLimiter {
 public:
  RateLimiter(int limit, std::int64_t windowMs) : limit_(limit), windowMs_(windowMs) {}
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // consumeAt with the monotonic clock's reading.
  RateDecision Consume(std::string_view key);
  // The window opens at the first message after the previous one ran out; a refusal leaves the
  // count unchanged and says how long the window still runs.
  RateDecision consumeAt(std::string_view key, std::int64_t nowMs);
  // Forgets the key's window (its owner is gone); a later message of the key opens a new one.
  void Release(std::string_view key);

 private:
  RateDecision consumeLocked(std::string_view key, std::int64_t nowMs);

  std::mutex mu_;                        // guards buckets_ for a whole consume
  base::StringMap<rateBucket> buckets_;  // pruned only by Release
  const int limit_;
  const std::int64_t windowMs_;
};

// The "Retry-After" seconds for a refusal: the milliseconds rounded up, at least 1.
std::int64_t RetryAfterSeconds(std::int64_t retryAfterMs);

struct RateLimitToken {
  bool allowed = false;
  std::int64_t retryAfterMs = 0;
  std::int64_t windowStartMs = 0;
  std::int64_t count = 0;
};
// The limiter's rule as one stateless step with the fixed limit 60 and window 60000 ms.
RateLimitToken ConsumeRateLimitToken(std::int64_t windowStartMs, std::int64_t count, std::int64_t nowMs);

struct ConsumeRateLimitRequest {
  std::string key;  // read and not used
  std::int64_t windowStartMs = 0;
  std::int64_t count = 0;
  std::int64_t nowMs = 0;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("key", &ConsumeRateLimitRequest::key),
                      base::Field("windowStartMs", &ConsumeRateLimitRequest::windowStartMs),
                      base::Field("count", &ConsumeRateLimitRequest::count),
                      base::Field("nowMs", &ConsumeRateLimitRequest::nowMs)};
  }
};
struct ConsumeRateLimitAnswer {
  bool allowed = false;
  std::int64_t retryAfterMs = 0;
  std::int64_t updatedWindowStart = 0;
  std::int64_t updatedCount = 0;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("allowed", &ConsumeRateLimitAnswer::allowed),
                      base::Field("retryAfterMs", &ConsumeRateLimitAnswer::retryAfterMs),
                      base::Field("updatedWindowStart", &ConsumeRateLimitAnswer::updatedWindowStart),
                      base::Field("updatedCount", &ConsumeRateLimitAnswer::updatedCount)};
  }
};

ConsumeRateLimitAnswer handleConsumeRateLimit(const ConsumeRateLimitRequest& request);

}  // namespace corvane::bridge
