/*
 * Converts between system_clock instants, Unix seconds or milliseconds and UTC calendar fields,
 * and writes and reads the text forms. split floors an instant into seconds plus nanoseconds,
 * civilFromUnix turns those seconds into a Civil date, and appendDateTime writes the 19-character
 * date-time that each formatter then extends. ParseRFC3339 runs the other way: Cursor reads the
 * fields, daysFromCivil turns the date into days, and fromParts clamps the result to the clock's
 * range. Offsets are added with SaturatingAdd so that extreme instants cannot overflow.
 */
#include "base/time.hpp"

#include <limits>

#include <fmt/format.h>

#include "platform/platform.hpp"

namespace corvane::base {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinI64 = std::numeric_limits<std::int64_t>::min();

// Broken-down UTC time; month runs 1 to 12, hour 0 to 23.
struct Civil {
  std::int64_t year;
  int month, day, hour, minute, second;
};

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // Counts January and February as the last months of the previous year, so the leap day falls at
  // the end of a year: 2024-02-10 is computed in year 2023.
  y -= m <= 2;
  // Floors the division for negative years: y = -1 gives (-400) / 400 = -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Day within the March-based year: March 1 is 0, and January (index 10) starts at (1530 + 2) / 5
  // = 306.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01: y = 1969, era 4, yoe 369, doy 306, doe 135080, so 4 * 146097 + 135080 - 719468
  // = 0.
  return era * 146097 + doe - 719468;
}

Civil civilFromUnix(std::int64_t secs) {
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  // Floors negative seconds: -1 gives days 0 and rem -1, corrected to day -1 at 86399, which is
  // 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Shifts the day count to the March-based reckoning that daysFromCivil undoes.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  // Removes the leap days inside the era before dividing by 365, so the last day of a leap year
  // does not roll over into the next year.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index from March: 0 is March and 11 is February.
  const std::int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the year after the March-based one.
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// Expects month 1 to 12; ParseRFC3339 checks that range before it calls this.
int daysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

// Whole seconds (floored) and the nanoseconds within that second.
std::pair<std::int64_t, std::int64_t> split(SystemTime t) {
  // Floored like civilFromUnix: -1 ns gives s = -1 and n = 999999999.
  auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t s = ns / 1'000'000'000, n = ns % 1'000'000'000;
  if (n < 0) {
    n += 1'000'000'000;
    --s;
  }
  return {s, n};
}

// Appends "YYYY-MM-DDTHH:MM:SS" with the separators given, digit by digit: every call's journal entry has
// a time. The clock's years (1677 to 2262) all have four digits.
void appendDateTime(std::string& out, const Civil& c, char dateSep, char middle) {
  // Exactly the 19 characters with no terminator, appended by explicit length.
  char b[19];
  auto two = [&b](std::size_t at, int v) {
    b[at] = static_cast<char>('0' + v / 10);
    b[at + 1] = static_cast<char>('0' + v % 10);
  };
  const int year = static_cast<int>(c.year);
  two(0, year / 100);
  two(2, year % 100);
  b[4] = dateSep;
  two(5, c.month);
  b[7] = dateSep;
  two(8, c.day);
  b[10] = middle;
  two(11, c.hour);
  b[13] = ':';
  two(14, c.minute);
  b[16] = ':';
  two(17, c.second);
  out.append(b, sizeof b);
}

std::string formatDateTime(const Civil& c, char dateSep, char middle) {
  std::string out;
  appendDateTime(out, c, dateSep, middle);
  return out;
}

// Builds an instant from whole seconds plus nanoseconds in [0, 1e9).
SystemTime fromParts(std::int64_t secs, std::int64_t nanos) {
  // The clock counts nanoseconds in an int64: about ±292 years around 1970.
  constexpr std::int64_t kLimit = kMaxI64 / 1'000'000'000 - 1;
  // kLimit is 9223372035, so secs * 1e9 + nanos stays at most 9223372035999999999, below the int64
  // maximum; outside this range the clock's bounds are returned.
  if (secs > kLimit) return SystemTime::max();
  if (secs < -kLimit) return SystemTime::min();
  return SystemTime(
      std::chrono::duration_cast<SystemTime::duration>(nanoseconds(secs * 1'000'000'000 + nanos)));
}

// Reads left to right over s from position i. lit consumes a character only on a match; digit
// peeks k ahead without consuming. fixed advances as it reads, so after a failure i may sit
// midway, and callers give up at that point.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool digit(std::size_t k = 0) const { return i + k < s.size() && s[i + k] >= '0' && s[i + k] <= '9'; }
  bool lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Exactly n digits.
  bool fixed(int n, int& out) {
    out = 0;
    for (int k = 0; k < n; ++k) {
      if (!digit()) return false;
      out = out * 10 + (s[i++] - '0');
    }
    return true;
  }
};

}  // namespace

SystemTime Now() { return std::chrono::system_clock::now(); }

std::int64_t NowUnixMillis() { return ToUnixMillis(Now()); }

// Steady-clock time: unaffected by wall-clock changes. Its epoch is unspecified, so only
// differences between two readings mean anything.
std::int64_t MonotonicMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string FormatRFC3339(SystemTime t) {
  // Sub-second parts are dropped by flooring, so an instant before 1970 rounds to the earlier
  // second.
  return formatDateTime(civilFromUnix(split(t).first), '-', 'T') + "Z";
}

std::string FormatRFC3339Nano(SystemTime t) {
  auto [s, n] = split(t);
  std::string out;
  // 19 date-time characters, ".", nine digits and "Z" make 30.
  out.reserve(30);
  appendDateTime(out, civilFromUnix(s), '-', 'T');
  if (n != 0) {
    // Nine digits with the trailing zeros cut, written in place.
    char frac[9];
    // Fills right to left so that leading zeros survive: n = 5000000 becomes "005000000", which is
    // cut to "005". Because n is non-zero, the trim stops before the start.
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    std::size_t len = 9;
    while (frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, len);
  }
  out += 'Z';
  return out;
}

std::string FormatRFC3339Millis(SystemTime t) {
  auto [s, n] = split(t);
  // Truncates rather than rounds: n = 123999999 gives ".123".
  return formatDateTime(civilFromUnix(s), '-', 'T') + fmt::format(".{:03}Z", n / 1'000'000);
}

std::string FormatLogTime(SystemTime t, bool local) {
  std::int64_t s = split(t).first;
  // Local wall time is UTC seconds plus the zone's offset at that instant.
  if (local) s = SaturatingAdd(s, LocalOffsetSeconds(t));
  return formatDateTime(civilFromUnix(s), '/', ' ');
}

std::string FormatDateUTC(SystemTime t) {
  Civil c = civilFromUnix(split(t).first);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string FormatClockLabel(std::int64_t unixSeconds, std::int32_t offsetSeconds) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Civil c = civilFromUnix(SaturatingAdd(unixSeconds, offsetSeconds));
  // Maps 0 to 12 AM, 12 to 12 PM and 13 to 1 PM.
  const int hour12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
  return fmt::format("{} {}, {:04} {}:{:02} {}", kMonths[c.month - 1], c.day, c.year, hour12, c.minute,
                     c.hour < 12 ? "AM" : "PM");
}

std::int32_t LocalOffsetSeconds(SystemTime t) { return platform::LocalOffsetSeconds(split(t).first); }

std::optional<ParsedTime> ParseRFC3339(std::string_view text) {
  // Exactly the date-time of RFC 3339: four-digit year, two-digit fields, an optional fraction after
  // ".", then "Z" or +hh:mm / -hh:mm. "T" and "Z" stay upper case, as the senders write them. A leap
  // second (:60) does not read: an instant in Unix seconds cannot hold it.
  Cursor c{text};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // Any four digits, 0000 to 9999.
  if (!c.fixed(4, y)) return std::nullopt;
  if (!c.lit('-') || !c.fixed(2, mo) || mo < 1 || mo > 12) return std::nullopt;
  if (!c.lit('-') || !c.fixed(2, d)) return std::nullopt;
  if (!c.lit('T')) return std::nullopt;
  if (!c.fixed(2, h) || h > 23) return std::nullopt;
  if (!c.lit(':') || !c.fixed(2, mi) || mi > 59) return std::nullopt;
  if (!c.lit(':') || !c.fixed(2, se) || se > 59) return std::nullopt;
  std::int64_t nanos = 0;
  if (c.lit('.')) {
    // A "." must be followed by at least one digit.
    if (!c.digit()) return std::nullopt;
    int n = 0;
    // Any number of digits; those past nanoseconds are cut off.
    for (; c.digit(); ++c.i) {
      if (n < 9) {
        nanos = nanos * 10 + (text[c.i] - '0');
        ++n;
      }
    }
    // Scales short fractions up to nanoseconds: ".5" reads 5, then 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  std::int32_t offset = 0;
  if (!c.lit('Z')) {
    const bool negative = c.lit('-');
    if (!negative && !c.lit('+')) return std::nullopt;
    int oh = 0, om = 0;
    if (!c.fixed(2, oh) || oh > 23 || !c.lit(':') || !c.fixed(2, om) || om > 59) return std::nullopt;
    // "+02:00" gives 7200. It is subtracted below, so 16:07 at +02:00 is 14:07 UTC.
    offset = (oh * 60 + om) * 60;
    if (negative) offset = -offset;
  }
  // Trailing text after the offset refuses the whole string.
  if (c.i != text.size()) return std::nullopt;
  // The day is checked only once month and year are both known: 2024-02-29 passes, 2023-02-29 does
  // not.
  if (d < 1 || d > daysIn(mo, y)) return std::nullopt;

  // Can lie outside the clock's range; fromParts clamps the instant, and unixSeconds keeps the
  // unclamped value.
  std::int64_t secs = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
  ParsedTime out;
  out.time = fromParts(secs, nanos);
  out.offsetSeconds = offset;
  out.unixSeconds = secs;
  out.nanos = static_cast<std::int32_t>(nanos);
  return out;
}

// Floored like split: ms = -1 gives secs = -1 and 999000000 ns, and ToUnixMillis turns that back
// into -1.
SystemTime FromUnixMillis(std::int64_t ms) {
  std::int64_t secs = ms / 1000, rem = ms % 1000;
  if (rem < 0) {
    rem += 1000;
    --secs;
  }
  return fromParts(secs, rem * 1'000'000);
}

std::int64_t ToUnixMillis(SystemTime t) {
  auto [s, n] = split(t);
  return s * 1000 + n / 1'000'000;
}

bool WithinMillis(std::int64_t a, std::int64_t b, std::int64_t limit) {
  // A negative limit matches nothing.
  if (limit < 0) return false;
  // Unsigned subtraction gives the exact distance even where a - b would overflow int64: INT64_MAX
  // against INT64_MIN gives 2^64 - 1.
  std::uint64_t diff = a >= b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                              : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
  return diff <= static_cast<std::uint64_t>(limit);
}

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  // Compares before adding, so the signed sum is only computed when it fits.
  if (b > 0 && a > kMaxI64 - b) return kMaxI64;
  if (b < 0 && a < kMinI64 - b) return kMinI64;
  return a + b;
}

std::int64_t SaturatingSub(std::int64_t a, std::int64_t b) {
  // Subtracting a negative b moves upward, so that case saturates at the maximum.
  if (b < 0 && a > kMaxI64 + b) return kMaxI64;
  if (b > 0 && a < kMinI64 + b) return kMinI64;
  return a - b;
}

}  // namespace corvane::base
