/*
 * Checks the time helpers against fixed instants: RFC 3339 output at whole-second, nanosecond and
 * millisecond precision, local log time in a forced zone, strict RFC 3339 parsing, Unix
 * millisecond conversion and overflow-free arithmetic. The clock's first and last instants, about
 * 292 years either side of the epoch, are formatted exactly. Parsing clamps instants beyond them
 * to those ends.
 */
#include "base/time.hpp"

#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>
#include "support/portable.hpp"

namespace corvane::base {
namespace {

using namespace std::chrono;

// Nanoseconds add to the seconds, so at(-1, 500000000) is half a second before the epoch.
SystemTime at(std::int64_t unixSeconds, std::int64_t nanos = 0) {
  return SystemTime(duration_cast<SystemTime::duration>(seconds(unixSeconds) + nanoseconds(nanos)));
}

TEST(FormatTime, RFC3339Forms) {
  struct C {
    std::string_view name;
    SystemTime t;
    std::string_view whole, nano, millis;
  };
  // The nanosecond form drops trailing zeros, and drops the fraction when it is zero. The
  // millisecond form always has three digits and truncates: 999999999 nanoseconds gives .999.
  const C cases[] = {
      {"epoch", at(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
      {"log example", at(1741190829, 123000000), "2025-03-05T16:07:09Z", "2025-03-05T16:07:09.123Z",
       "2025-03-05T16:07:09.123Z"},
      {"nanos", at(1741190829, 5), "2025-03-05T16:07:09Z", "2025-03-05T16:07:09.000000005Z",
       "2025-03-05T16:07:09.000Z"},
      {"trailing zeros dropped", at(1741190829, 120000000), "2025-03-05T16:07:09Z", "2025-03-05T16:07:09.12Z",
       "2025-03-05T16:07:09.120Z"},
      {"before the epoch floors", at(-1, 500000000), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.5Z",
       "1969-12-31T23:59:59.500Z"},
      {"last nanosecond", at(1741190829, 999999999), "2025-03-05T16:07:09Z", "2025-03-05T16:07:09.999999999Z",
       "2025-03-05T16:07:09.999Z"},
      {"leap day", at(951782400), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000Z"},
      {"the clock's first instant", SystemTime::min(), "1677-09-21T00:12:43Z",
       "1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43.145Z"},
      {"the clock's last instant", SystemTime::max(), "2262-04-11T23:47:16Z",
       "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatRFC3339(c.t), c.whole);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339Millis(c.t), c.millis);
  }
  // Without the second argument, the log time is expected in UTC, matching the Z forms above.
  EXPECT_EQ(FormatLogTime(at(1741190829, 999999999)), "2025/03/05 16:07:09");
  EXPECT_EQ(FormatDateUTC(at(1741190829)), "2025-03-05");
}

TEST(FormatTime, LocalLogTimeUsesTheZone) {
  // Sets a POSIX zone 5:30 east and skips when that fails; 5.5 × 3600 = 19800 seconds moves
  // 16:07:09 to 21:37:09.
  if (!corvane::test::UseZone("<+0530>-5:30")) return;
  EXPECT_EQ(LocalOffsetSeconds(at(1741190829)), 19800);
  EXPECT_EQ(FormatLogTime(at(1741190829), true), "2025/03/05 21:37:09");
}

TEST(ParseRFC3339, ReadsTheDateTimeForm) {
  struct C {
    std::string_view in;
    std::int64_t unix = 0;
    std::int32_t nanos = 0;
    std::int32_t offset = 0;
  };
  // unixSeconds is always the UTC instant, so every offset row names the same second. Offsets run
  // up to ±23:59, which is 86340 seconds, and digits beyond nanoseconds are cut rather than
  // rounded.
  const C cases[] = {
      {"2025-03-05T16:07:09Z", 1741190829},
      {"2025-03-05T16:07:09.123Z", 1741190829, 123000000},
      {"2025-03-05T16:07:09.5Z", 1741190829, 500000000},
      {"2025-03-05T16:07:09.000000001Z", 1741190829, 1},
      {"2025-03-05T16:07:09.1234567891234Z", 1741190829, 123456789},  // past nanoseconds: cut
      {"2025-03-05T17:07:09+01:00", 1741190829, 0, 3600},
      {"2025-03-05T15:37:09-00:30", 1741190829, 0, -1800},
      {"2025-03-05T16:07:09-00:00", 1741190829, 0, 0},
      {"2025-03-06T16:06:09+23:59", 1741190829, 0, 86340},
      {"2025-03-04T16:08:09-23:59", 1741190829, 0, -86340},
      {"2025-03-05T06:07:09Z", 1741154829},
      {"2025-03-05T23:59:59.999999999Z", 1741219199, 999999999},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2000-02-29T00:00:00Z", 951782400},
      {"9999-12-31T23:59:59Z", 253402300799},
      {"0001-01-01T00:00:00Z", -62135596800},
      {"0000-01-01T00:00:00Z", -62167219200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = ParseRFC3339(c.in);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->unixSeconds, c.unix);
    EXPECT_EQ(p->nanos, c.nanos);
    EXPECT_EQ(p->offsetSeconds, c.offset);
  }
  // Instants outside the clock's range are clamped, and still carry their exact seconds.
  EXPECT_EQ(ParseRFC3339("9999-12-31T23:59:59Z")->time, SystemTime::max());
  EXPECT_EQ(ParseRFC3339("0000-01-01T00:00:00Z")->time, SystemTime::min());
  auto p = ParseRFC3339("2025-03-05T16:07:09.123456789Z");
  ASSERT_TRUE(p);
  EXPECT_EQ(FormatRFC3339Nano(p->time), "2025-03-05T16:07:09.123456789Z");
}

TEST(ParseRFC3339, RefusesWhatIsNotTheDateTimeForm) {
  // Only the strict form passes: a four-digit unsigned year, two-digit fields, upper-case T and Z,
  // and a zone that is required. A dot must be followed by a digit, and no text may surround the
  // value. Days must exist in their month and year, and second 60 is refused.
  const std::string_view cases[] = {
      // Forms a lenient reader takes.
      "2025-03-05T6:07:09Z",        // one-digit hour
      "2025-03-05T16:07:09,5Z",     // comma before the fraction
      "2025-03-05T16:07:09+24:00",  // offset of 24 hours
      "2025-03-05T16:07:09-24:00",
      "2025-03-05T16:07:09+23:60",  // offset of 60 minutes
      "2025-03-05T16:07:09+24:60",
      "+025-03-05T16:07:09Z",  // signed year
      "-025-03-05T16:07:09Z",
      "-999-03-05T16:07:09Z",
      "+2025-03-05T16:07:09Z",
      "025-03-05T16:07:09Z",  // short year
      "12025-03-05T16:07:09Z",
      // Upper-case separators only, and a zone is required.
      "2025-03-05t16:07:09Z",
      "2025-03-05T16:07:09z",
      "2025-03-05 16:07:09Z",
      "2025-03-05T16:07:09",
      "2025-03-05T16:07:09.5",
      "2025-03-05T16:07:09+0100",
      "2025-03-05T16:07:09+01",
      "2025-03-05T16:07:09+1:00",
      "2025-03-05T16:07:09+01:0",
      "2025-03-05T16:07:09+01:00x",
      "2025-03-05T16:07:09Z ",
      " 2025-03-05T16:07:09Z",
      "2025-03-05T16:07:09.Z",
      "2025-03-05T16:07:09.+01:00",
      "2025-03-05T16:07:09..5Z",
      // Fields out of range, or a day its month lacks.
      "2025-02-29T00:00:00Z",
      "2025-04-31T00:00:00Z",
      "2025-13-01T00:00:00Z",
      "2025-00-01T00:00:00Z",
      "2025-03-00T00:00:00Z",
      "2025-03-05T24:00:00Z",
      "2025-03-05T16:60:00Z",
      "2025-03-05T16:07:60Z",
      "2016-12-31T23:59:60Z",  // a leap second
      "2025-3-05T16:07:09Z",
      "2025-03-5T16:07:09Z",
      "2025-03-05T16:7:09Z",
      "2025-03-05T16:07:9Z",
      "",
      "2025",
      "yesterday",
  };
  for (const auto& in : cases) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(ParseRFC3339(in).has_value());
  }
}

TEST(UnixMillis, RoundTripAndSaturation) {
  // Negative counts must round-trip too, and -1 ms formats as .999 in the second before the epoch.
  for (std::int64_t ms : {0LL, 1741190829123LL, -1LL, -1500LL}) {
    SCOPED_TRACE(ms);
    EXPECT_EQ(ToUnixMillis(FromUnixMillis(ms)), ms);
  }
  EXPECT_EQ(FormatRFC3339Millis(FromUnixMillis(-1)), "1969-12-31T23:59:59.999Z");
  // A millisecond count beyond the clock's range saturates instead of overflowing.
  EXPECT_EQ(FromUnixMillis(std::numeric_limits<std::int64_t>::max()), SystemTime::max());
  const std::int64_t before = ToUnixMillis(Now());
  const std::int64_t now = NowUnixMillis();
  const std::int64_t after = ToUnixMillis(Now());
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  std::int64_t m1 = MonotonicMillis();
  EXPECT_GE(MonotonicMillis(), m1);
}

TEST(Arithmetic, OverflowFree) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Holds when the two times differ by at most the limit, in either order. kMax minus kMin would
  // overflow, yet it must still count as far apart, and a negative limit holds for nothing.
  EXPECT_TRUE(WithinMillis(1000, 31000, 30000));
  EXPECT_FALSE(WithinMillis(1000, 31001, 30000));
  EXPECT_TRUE(WithinMillis(31000, 1000, 30000));
  EXPECT_FALSE(WithinMillis(kMax, kMin, 30000));
  EXPECT_FALSE(WithinMillis(kMin, kMax, kMax));
  EXPECT_TRUE(WithinMillis(kMax, kMax, 0));
  EXPECT_FALSE(WithinMillis(0, 0, -1));
  EXPECT_EQ(SaturatingAdd(kMax, 1), kMax);
  EXPECT_EQ(SaturatingAdd(kMin, -1), kMin);
  EXPECT_EQ(SaturatingAdd(-5, 3), -2);
  EXPECT_EQ(SaturatingSub(kMin, 1), kMin);
  EXPECT_EQ(SaturatingSub(kMax, -1), kMax);
  // 0 minus kMin would be kMax + 1, so it clamps to kMax.
  EXPECT_EQ(SaturatingSub(0, kMin), kMax);
  EXPECT_EQ(SaturatingSub(5, 7), -2);
}

}  // namespace
}  // namespace corvane::base
