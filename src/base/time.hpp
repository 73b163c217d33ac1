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
// "Mar 5, 2025 4:07 PM": the wall clock at the given offset from UTC (seconds east), on the
// 12-hour clock, without seconds.
std::string FormatClockLabel(std::int64_t unixSeconds, std::int32_t offsetSeconds);
// The local time zone's offset from UTC at t, in seconds (east positive).
std::int32_t LocalOffsetSeconds(SystemTime t);

struct ParsedTime {
  SystemTime time;               // the instant (clamped to the clock's range, about 1678 to 2262)
  std::int32_t offsetSeconds;    // the zone offset written in the text (0 for "Z")
  std::int64_t unixSeconds = 0;  // the instant without clamping: whole seconds since the epoch
  std::int32_t nanos = 0;        // and nanoseconds within that second
};
// An RFC 3339 date-time, 2025-03-05T16:07:09.5+02:00: four-digit year, two-digit fields, an optional
// fraction after "." of any length (digits past nine are dropped), then "Z" or ±hh:mm (hh to 23, mm to
// 59). Upper-case "T" and "Z" only; seconds stop at 59; the day must exist in its month.
std::optional<ParsedTime> ParseRFC3339(std::string_view text);

SystemTime FromUnixMillis(std::int64_t ms);
std::int64_t ToUnixMillis(SystemTime t);

// Overflow-free |a - b| <= limit for any int64 pair.
bool WithinMillis(std::int64_t a, std::int64_t b, std::int64_t limit);
// Saturating int64 arithmetic.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b);
std::int64_t SaturatingSub(std::int64_t a, std::int64_t b);

}  // namespace corvane::base
