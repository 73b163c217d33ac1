#pragma once
// Wall-clock and monotonic time, and the text forms the system writes.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::base {

using SystemTime = std::chrono::system_clock::time_point;

std::int64_t NowUnixMillis();
SystemTime Now();
std::int64_t MonotonicMillis();

// 2025-03-05T16:07:09Z
std::string FormatRFC3339(SystemTime t);
// 2025-03-05T16:07:09.123Z: up to nine fraction digits, trailing zeros dropped (none when zero).
std::string FormatRFC3339Nano(SystemTime t);
// 2025-03-05T16:07:09.123Z with exactly three fraction digits.
std::string FormatRFC3339Millis(SystemTime t);
// 2025/03/05 16:07:09 in UTC (the process logger) or in local time.
std::string FormatLogTime(SystemTime t, bool local = false);
// 2025-03-05, UTC.
std::string FormatDateUTC(SystemTime t);

struct ParsedTime {
  SystemTime time;            // the instant
  std::int32_t offsetSeconds;  // the zone offset written in the text (0 for "Z")
};
// RFC 3339 with optional fraction (up to nine digits) and "Z" or ±hh:mm.
std::optional<ParsedTime> ParseRFC3339(std::string_view text);

SystemTime FromUnixMillis(std::int64_t ms);
std::int64_t ToUnixMillis(SystemTime t);

// Overflow-free |a - b| <= limit for any int64 pair.
bool WithinMillis(std::int64_t a, std::int64_t b, std::int64_t limit);
// Saturating int64 arithmetic.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b);
std::int64_t SaturatingSub(std::int64_t a, std::int64_t b);

}  // namespace corvane::base
