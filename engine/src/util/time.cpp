/*
 * Converts timestamps held as epoch seconds plus nanoseconds to and from text. Formatting splits
 * the seconds into whole days and a second of the day, and lets std::chrono turn the days into a
 * civil date. Parsing runs Rfc3339Reader, which reads the fields strictly in order and keeps the
 * first error message. Ranges are checked only after the whole syntax has been read. The local
 * time is then moved to UTC by subtracting the offset, and Timestamp::from_epoch enforces the
 * supported bounds.
 */
#include "util/time.hpp"

#include <chrono>
#include <cstdio>

#include "util/text_template.hpp"

namespace orvane {
namespace {

constexpr int64_t kSecondsPerDay = 86'400;

// Parser error texts; "{}" parts are filled in by the reader below.

int64_t days_from_civil(int year, unsigned month, unsigned day) {
  using namespace std::chrono;
  // Counts days since 1970-01-01, so 1970-01-02 gives 1. It expects a valid date, which read()
  // checks before calling.
  return sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}}
      .time_since_epoch()
      .count();
}

// Appends "YYYY-MM-DD{separator}hh:mm:ss[.fff[fff[fff]]]".
void append_civil(std::string& out, int64_t seconds, uint32_t nanos, char separator) {
  using namespace std::chrono;
  // Division rounds toward negative infinity here: seconds -1 gives days -1 and second_of_day
  // 86399, which is 1969-12-31 23:59:59. Plain division would give day 0 and a negative time.
  const int64_t days = seconds >= 0 ? seconds / kSecondsPerDay : -((-seconds + kSecondsPerDay - 1) / kSecondsPerDay);
  const int64_t second_of_day = seconds - days * kSecondsPerDay;
  const year_month_day date{sys_days{std::chrono::days{days}}};
  char buffer[64];
  int length = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u%c%02d:%02d:%02d", static_cast<int>(date.year()),
                             static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), separator,
                             static_cast<int>(second_of_day / 3600), static_cast<int>(second_of_day / 60 % 60),
                             static_cast<int>(second_of_day % 60));
  if (nanos != 0) {
    // The fraction uses the shortest of three, six or nine digits that loses nothing: 500'000'000
    // prints ".500" and 123'456'000 prints ".123456".
    if (nanos % 1'000'000 == 0) {
      length += std::snprintf(buffer + length, sizeof buffer - length, ".%03u", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      length += std::snprintf(buffer + length, sizeof buffer - length, ".%06u", nanos / 1'000);
    } else {
      length += std::snprintf(buffer + length, sizeof buffer - length, ".%09u", nanos);
    }
  }
  out.append(buffer, static_cast<size_t>(length));
}

// The civil date and time, `separator` between them, then `suffix` naming the zone.
std::string civil_text(int64_t seconds, uint32_t nanos, char separator, std::string_view suffix) {
  std::string text;
  text.reserve(30 + suffix.size());
  append_civil(text, seconds, nanos, separator);
  text.append(suffix);
  return text;
}

// A cursor over RFC 3339 text that records the first problem it meets.
class Rfc3339Reader {
 public:
  explicit Rfc3339Reader(std::string_view text) : text_(text) {}

  Result<Timestamp> read() {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The || chain stops at the first failing step, and that step has already stored its message
    // in error_.
    if (!digits(4, "year", year) || !expect("-", "'-' after the year") || !digits(2, "month", month) ||
        !expect("-", "'-' after the month") || !digits(2, "day", day) ||
        !expect("Tt ", "'T' or a space between the date and the time") || !digits(2, "hour", hour) ||
        !expect(":", "':' after the hour") || !digits(2, "minute", minute) ||
        !expect(":", "':' before the seconds") || !digits(2, "second", second)) {
      return Err(std::move(error_));
    }
    uint32_t nanos = 0;
    if (peek() == '.') {
      ++position_;
      if (!is_digit(peek())) return Err(expected("a digit after the decimal point"));
      // The first digit is worth 100'000'000 ns, so ".25" gives 200'000'000 + 50'000'000 =
      // 250'000'000.
      uint32_t scale = 100'000'000;
      for (; is_digit(peek()); ++position_) {
        nanos += static_cast<uint32_t>(peek() - '0') * scale;
        scale /= 10;  // digits beyond nanoseconds add zero
      }
    }
    int offset_seconds = 0;
    const char sign = peek();
    if (sign == 'Z' || sign == 'z') {
      ++position_;
    } else if (sign == '+' || sign == '-') {
      ++position_;
      int offset_hour = 0, offset_minute = 0;
      if (!digits(2, "offset hour", offset_hour) || !expect(":", "':' inside the UTC offset") ||
          !digits(2, "offset minute", offset_minute)) {
        return Err(std::move(error_));
      }
      if (offset_hour > 23) return Err(out_of_range("offset hour", offset_hour, "00-23"));
      if (offset_minute > 59) return Err(out_of_range("offset minute", offset_minute, "00-59"));
      // "-05:30" gives -19800. It is subtracted below, so 12:00-05:30 becomes 17:30 UTC.
      offset_seconds = (offset_hour * 3600 + offset_minute * 60) * (sign == '-' ? -1 : 1);
    } else {
      return Err(expected("a UTC offset ('Z' or +hh:mm or -hh:mm) after the seconds"));
    }
    // Anything after the offset, even a single space, rejects the whole text.
    if (position_ != text_.size()) return Err(fill_template("unexpected text after the UTC offset, found {}", found()));

    // The month is checked first so a month of 13 is reported as such, not as a nonexistent day.
    if (month < 1 || month > 12) return Err(out_of_range("month", month, "01-12"));
    using namespace std::chrono;
    const year_month_day date{std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
                              std::chrono::day{static_cast<unsigned>(day)}};
    // date.ok() rejects days past the month's end, such as 02-30, or 02-29 in a year that is not a
    // leap year.
    if (day < 1 || !date.ok()) return Err(fill_template("day {} does not exist in that month", two_digits(day)));
    if (hour > 23) return Err(out_of_range("hour", hour, "00-23"));
    if (minute > 59) return Err(out_of_range("minute", minute, "00-59"));
    // Second 60 is accepted and simply adds 60 seconds, so 23:59:60 yields the same instant as
    // 00:00:00 of the next day.
    if (second > 60) return Err(out_of_range("second", second, "00-60"));

    const int64_t local = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
                              kSecondsPerDay +
                          hour * 3600 + minute * 60 + second;
    // from_epoch returns nothing when the UTC seconds fall outside its bounds, which an offset can
    // push a valid local time beyond.
    auto utc = Timestamp::from_epoch(local - offset_seconds, nanos);
    if (!utc) return Err(std::string("date and time is outside the supported range (years 0000 to 9999 in UTC)"));
    return *utc;
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  char peek() const { return position_ < text_.size() ? text_[position_] : '\0'; }

  // How the character under the cursor is named in a message.
  std::string found() const {
    // Printable ASCII is quoted as a character and any other byte is shown in hex, so raw control
    // or UTF-8 bytes never enter a message.
    if (position_ >= text_.size()) return std::string("the end of the input");
    const auto c = static_cast<unsigned char>(text_[position_]);
    char buffer[64];
    if (c >= 0x20 && c < 0x7F) {
      std::snprintf(buffer, sizeof buffer, "'%c' at position %zu", c, position_);
    } else {
      std::snprintf(buffer, sizeof buffer, "byte 0x%02X at position %zu", c, position_);
    }
    return buffer;
  }

  std::string expected(std::string_view what) const {
    return fill_template("expected {}, found {}", what, found());
  }

  static std::string two_digits(int value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02d", value);
    return buffer;
  }
  static std::string out_of_range(std::string_view field, int value, std::string_view range) {
    return fill_template("{} {} is out of range ({})", field, two_digits(value), range);
  }

  // Reads exactly count digits, so "7" for a month fails. On failure the cursor stays on the
  // non-digit, and the message reads e.g. "expected 2 digits for the month, found 'x' at position
  // 5".
  bool digits(int count, std::string_view field, int& value) {
    value = 0;
    for (int i = 0; i < count; ++i) {
      if (!is_digit(peek())) {
        error_ = fill_template("expected {} digits for the {}, found {}", std::to_string(count), field, found());
        return false;
      }
      value = value * 10 + (peek() - '0');
      ++position_;
    }
    return true;
  }

  // accepted is a set of single characters: "Tt " takes 'T', 't' or a space.
  bool expect(std::string_view accepted, std::string_view what) {
    if (position_ < text_.size() && accepted.find(text_[position_]) != std::string_view::npos) {
      ++position_;
      return true;
    }
    error_ = expected(what);
    return false;
  }

  std::string_view text_;
  size_t position_ = 0;
  std::string error_;
};

}  // namespace

Timestamp Timestamp::now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Flooring instead of truncating keeps the nanosecond remainder in 0..999'999'999 even for
  // instants before the epoch.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return Timestamp(seconds.count(), static_cast<uint32_t>(nanos.count()));
}

std::optional<Timestamp> Timestamp::from_epoch(int64_t epoch_seconds, uint32_t nanoseconds) {
  // Nanoseconds must be below one second, and the seconds must lie within
  // kMinEpochSeconds..kMaxEpochSeconds.
  if (nanoseconds >= kNanosPerSecond || epoch_seconds < kMinEpochSeconds || epoch_seconds > kMaxEpochSeconds) {
    return std::nullopt;
  }
  return Timestamp(epoch_seconds, nanoseconds);
}

Result<Timestamp> Timestamp::parse_rfc3339(std::string_view text) { return Rfc3339Reader(text).read(); }

std::optional<Timestamp> Timestamp::plus_seconds(int64_t seconds) const {
  int64_t sum = 0;
  // The overflow check catches sums that wrap an int64 before from_epoch applies its own bounds;
  // the nanoseconds are carried over unchanged.
  if (__builtin_add_overflow(seconds_, seconds, &sum)) return std::nullopt;
  return from_epoch(sum, nanos_);
}

// Seconds 0 with nanos 0 gives "1970-01-01T00:00:00Z"; to_display gives "1970-01-01 00:00:00 UTC"
// for the same instant.
std::string Timestamp::to_rfc3339() const { return civil_text(seconds_, nanos_, 'T', "Z"); }

std::string Timestamp::to_display() const { return civil_text(seconds_, nanos_, ' ', " UTC"); }

}  // namespace orvane
