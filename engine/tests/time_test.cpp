/*
 * Timestamp is tested as a UTC instant of whole epoch seconds plus nanoseconds. It is written as
 * RFC 3339 or display text with the shortest fraction, read from text with any offset, and
 * rejected with a positional reason when malformed. Further checks cover floor rounding of epoch
 * seconds, range limits on construction and addition, ordering by full precision, and agreement of
 * `now` with the system clock. Most cases round-trip: formatted text is parsed back and must equal
 * the original value exactly.
 */
#include "util/time.hpp"

#include <chrono>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace orvane {
namespace {

constexpr int64_t kJan31At0930 = 1'738'315'800;  // 2025-01-31T09:30:00Z

// This builds a timestamp that must be in range. A failed build is reported, and a default value
// is returned so the calling test can still finish and report its other mismatches.
Timestamp at(int64_t seconds, uint32_t nanos = 0) {
  auto time = Timestamp::from_epoch(seconds, nanos);
  EXPECT_TRUE(time.has_value()) << seconds << "." << nanos;
  return time.value_or(Timestamp{});
}

TEST(Timestamp, WritesRfc3339AndDisplayWithFewestFractionDigits) {
  struct Case {
    int64_t seconds;
    uint32_t nanos;
    const char* rfc3339;
    const char* display;
  };
  // The fraction is printed in groups of three digits, trimmed to the fewest groups that stay
  // exact, and left out when zero. 250,000,000 ns gives ".250", 123,456,000 gives ".123456", and
  // 100 ns still needs all nine digits, ".000000100". The last two rows pin both ends of the
  // supported range.
  const Case cases[] = {
      {kJan31At0930, 0, "2025-01-31T09:30:00Z", "2025-01-31 09:30:00 UTC"},
      {kJan31At0930, 250'000'000, "2025-01-31T09:30:00.250Z", "2025-01-31 09:30:00.250 UTC"},
      {kJan31At0930, 123'456'000, "2025-01-31T09:30:00.123456Z", "2025-01-31 09:30:00.123456 UTC"},
      {kJan31At0930 - 19, 123'456'789, "2025-01-31T09:29:41.123456789Z", "2025-01-31 09:29:41.123456789 UTC"},
      {kJan31At0930, 100, "2025-01-31T09:30:00.000000100Z", "2025-01-31 09:30:00.000000100 UTC"},
      {-1, 500'000'000, "1969-12-31T23:59:59.500Z", "1969-12-31 23:59:59.500 UTC"},
      {-62'135'596'800, 0, "0001-01-01T00:00:00Z", "0001-01-01 00:00:00 UTC"},
      {Timestamp::kMinEpochSeconds, 0, "0000-01-01T00:00:00Z", "0000-01-01 00:00:00 UTC"},
      {Timestamp::kMaxEpochSeconds, 999'999'999, "9999-12-31T23:59:59.999999999Z",
       "9999-12-31 23:59:59.999999999 UTC"},
  };
  for (const auto& c : cases) {
    const Timestamp time = at(c.seconds, c.nanos);
    EXPECT_EQ(time.to_rfc3339(), c.rfc3339);
    EXPECT_EQ(time.to_display(), c.display);
    // Parsing each written form back must give the identical value, so formatting loses no
    // precision.
    auto back = Timestamp::parse_rfc3339(c.rfc3339);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, time) << c.rfc3339;
  }
}

TEST(Timestamp, ReadsAnyOffsetAndSeparatorIntoUtc) {
  struct Case {
    const char* text;
    const char* utc;
  };
  // Offsets are subtracted to reach UTC: 10:30 at +01:00 is 09:30Z, and 04:00 at -05:30 is 09:30Z.
  // The separator and the Z are accepted in either case or as a space. A short fraction is padded
  // (".25" gives 250 ms), digits past nanoseconds are cut off rather than rounded, and second 60
  // rolls into the next minute. Two rows cross day and year boundaries while converting.
  const Case cases[] = {
      {"2025-01-31T09:30:00Z", "2025-01-31T09:30:00Z"},
      {"2025-01-31T10:30:00+01:00", "2025-01-31T09:30:00Z"},
      {"2025-01-31T04:00:00-05:30", "2025-01-31T09:30:00Z"},
      {"2025-01-31T09:30:00-00:00", "2025-01-31T09:30:00Z"},
      {"2025-01-31 09:30:00Z", "2025-01-31T09:30:00Z"},
      {"2025-01-31t09:30:00z", "2025-01-31T09:30:00Z"},
      {"2025-01-01T00:30:00+01:00", "2024-12-31T23:30:00Z"},
      {"2024-02-29T23:00:00-02:00", "2024-03-01T01:00:00Z"},
      {"2025-01-31T09:30:00.25Z", "2025-01-31T09:30:00.250Z"},
      {"2025-01-31T09:30:00.000000001Z", "2025-01-31T09:30:00.000000001Z"},
      {"2025-01-31T09:30:00.1234567899999Z", "2025-01-31T09:30:00.123456789Z"},  // beyond ns: dropped
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},                          // leap second
      {"0001-01-01T01:00:00+01:00", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto time = Timestamp::parse_rfc3339(c.text);
    ASSERT_TRUE(time.ok()) << c.text << ": " << time.error();
    EXPECT_EQ(time->to_rfc3339(), c.utc) << c.text;
  }
}

TEST(Timestamp, RefusesMalformedTextWithItsReason) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Syntax errors name what was expected and the offending character with its 0-based position, or
  // "the end of the input". A non-ASCII byte is shown as hex. Field ranges are checked after
  // syntax. The supported range is checked after conversion to UTC, so a valid local time whose
  // UTC form, or whose rolled-over leap second, leaves years 0000 to 9999 is refused.
  const Case cases[] = {
      {"2025-01-31T09:30:00",
       "expected a UTC offset ('Z' or +hh:mm or -hh:mm) after the seconds, found the end of the input"},
      {"2025-01-31T09:30Z", "expected ':' before the seconds, found 'Z' at position 16"},
      {"2025-01-31T09:30+01:00", "expected ':' before the seconds, found '+' at position 16"},
      {"not a date", "expected 4 digits for the year, found 'n' at position 0"},
      {"", "expected 4 digits for the year, found the end of the input"},
      {"2025-01-31X09:30:00Z", "expected 'T' or a space between the date and the time, found 'X' at position 10"},
      {"2025-01-31T09:30:00.Z", "expected a digit after the decimal point, found 'Z' at position 20"},
      {"2025-01-31T09:30:00+0100", "expected ':' inside the UTC offset, found '0' at position 22"},
      {"2025-01-31T09:30:00Z trailing", "unexpected text after the UTC offset, found ' ' at position 20"},
      {"2025-01-31T09:30:00\xff", "expected a UTC offset ('Z' or +hh:mm or -hh:mm) after the seconds, "
                                  "found byte 0xFF at position 19"},
      {"2025-13-01T00:00:00Z", "month 13 is out of range (01-12)"},
      {"2025-02-29T00:00:00Z", "day 29 does not exist in that month"},
      {"2025-04-00T00:00:00Z", "day 00 does not exist in that month"},
      {"2025-01-31T24:00:00Z", "hour 24 is out of range (00-23)"},
      {"2025-01-31T09:60:00Z", "minute 60 is out of range (00-59)"},
      {"2025-01-31T09:30:61Z", "second 61 is out of range (00-60)"},
      {"2025-01-31T09:30:00+24:00", "offset hour 24 is out of range (00-23)"},
      {"0000-01-01T00:30:00+01:00", "date and time is outside the supported range (years 0000 to 9999 in UTC)"},
      {"9999-12-31T23:59:60Z", "date and time is outside the supported range (years 0000 to 9999 in UTC)"},
  };
  for (const auto& c : cases) {
    auto time = Timestamp::parse_rfc3339(c.text);
    // The streamed reading only runs when the assertion fails, that is, when parsing wrongly
    // succeeded, so `time` holds a value there.
    ASSERT_FALSE(time.ok()) << c.text << " read as " << time->to_rfc3339();
    EXPECT_EQ(time.error(), c.error) << c.text;
  }
}

TEST(Timestamp, EpochSecondsRoundTowardsMinusInfinity) {
  // One millisecond before the epoch floors to -1 s plus 999,000,000 ns, not to 0 s minus a
  // fraction, so the nanosecond part is never negative.
  auto before_epoch = Timestamp::parse_rfc3339("1969-12-31T23:59:59.999Z");
  ASSERT_TRUE(before_epoch.ok());
  EXPECT_EQ(before_epoch->epoch_seconds(), -1);
  EXPECT_EQ(before_epoch->subsecond_nanos(), 999'000'000u);
  // A positive fraction does not round up: 900 ms past the base second still reports the base
  // second.
  auto fraction = Timestamp::parse_rfc3339("2025-01-31T09:30:00.900Z");
  ASSERT_TRUE(fraction.ok());
  EXPECT_EQ(fraction->epoch_seconds(), kJan31At0930);
}

TEST(Timestamp, RangeIsGuardedOnConstructionAndAddition) {
  EXPECT_FALSE(Timestamp::from_epoch(Timestamp::kMaxEpochSeconds + 1).has_value());
  EXPECT_FALSE(Timestamp::from_epoch(Timestamp::kMinEpochSeconds - 1).has_value());
  // A nanosecond part equal to a whole second is refused instead of being carried into the
  // seconds.
  EXPECT_FALSE(Timestamp::from_epoch(0, Timestamp::kNanosPerSecond).has_value());

  const Timestamp last = at(Timestamp::kMaxEpochSeconds, 5);
  EXPECT_FALSE(last.plus_seconds(1).has_value());
  // Adding the int64 extremes must also return no value. The limits are checked without the sum
  // going out of range first.
  EXPECT_FALSE(last.plus_seconds(std::numeric_limits<int64_t>::max()).has_value());
  EXPECT_FALSE(at(Timestamp::kMinEpochSeconds).plus_seconds(std::numeric_limits<int64_t>::min()).has_value());
  auto back = last.plus_seconds(-1);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->epoch_seconds(), Timestamp::kMaxEpochSeconds - 1);
  EXPECT_EQ(back->subsecond_nanos(), 5u);  // the fraction is kept
}

TEST(Timestamp, OrdersByFullPrecision) {
  // Seconds are compared first and nanoseconds only on a tie, so 10.999999999 s sorts before 11 s.
  EXPECT_LT(at(10, 999'999'999), at(11, 0));
  EXPECT_LT(at(10, 1), at(10, 2));
  EXPECT_EQ(at(10, 2), at(10, 2));
}

TEST(Timestamp, NowFollowsTheSystemClockAndRoundTrips) {
  const auto to_nanos = [](std::chrono::system_clock::time_point point) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(point.time_since_epoch()).count();
  };
  // The readings before and after bracket `Timestamp::now()`. Its value, converted to total
  // nanoseconds, must fall between them, so it reads the same clock at full precision.
  const int64_t before = to_nanos(std::chrono::system_clock::now());
  const Timestamp now = Timestamp::now();
  const int64_t after = to_nanos(std::chrono::system_clock::now());
  const int64_t reading = now.epoch_seconds() * 1'000'000'000 + now.subsecond_nanos();
  EXPECT_LE(before, reading);
  EXPECT_LE(reading, after);
  // The current time, with whatever fraction it has, must survive formatting and parsing
  // unchanged.
  auto back = Timestamp::parse_rfc3339(now.to_rfc3339());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, now);
}

}  // namespace
}  // namespace orvane
