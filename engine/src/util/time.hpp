// UTC timestamps with nanosecond resolution and their text forms: RFC 3339 for stored records,
// a readable form for console lines, and whole epoch seconds for sorted-set scores.
//
// The range is 0000-01-01T00:00:00Z to 9999-12-31T23:59:59.999999999Z, so every timestamp has a
// four-digit year; int64 nanoseconds alone would only reach about ±292 years around 1970.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace orvane {

// One instant in UTC: whole seconds since 1970-01-01T00:00:00Z (floored) plus 0..999'999'999
// nanoseconds. A plain value; safe to share between threads like any const value.
class Timestamp {
 public:
  // Epoch seconds of the first and last representable whole seconds.
  static constexpr int64_t kMinEpochSeconds = -62'167'219'200;  // 0000-01-01T00:00:00Z
  static constexpr int64_t kMaxEpochSeconds = 253'402'300'799;  // 9999-12-31T23:59:59Z
  static constexpr uint32_t kNanosPerSecond = 1'000'000'000;

  // 1970-01-01T00:00:00Z.
  constexpr Timestamp() = default;

  // The current time of the system clock. Thread-safe.
  static Timestamp now();

  // The instant `epoch_seconds` + `nanoseconds` / 1e9, or nothing when the nanoseconds are not
  // below one second or the instant is outside the representable range.
  static std::optional<Timestamp> from_epoch(int64_t epoch_seconds, uint32_t nanoseconds = 0);

  // Reads an RFC 3339 date-time: "YYYY-MM-DD", 'T' (or 't' or a space), "hh:mm:ss", an optional
  // fraction of any length (digits past nanoseconds are dropped), then 'Z' (or 'z') or an offset
  // "+hh:mm" / "-hh:mm"; the result is converted to UTC. A leap second ":60" reads as the first
  // second after it, as POSIX time counts it. On failure the error says what was wrong.
  static Result<Timestamp> parse_rfc3339(std::string_view text);

  // This instant moved by `seconds`, or nothing when the sum leaves the representable range.
  std::optional<Timestamp> plus_seconds(int64_t seconds) const;

  // Whole seconds since the epoch, rounded towards minus infinity.
  int64_t epoch_seconds() const { return seconds_; }
  // The sub-second part, 0..999'999'999.
  uint32_t subsecond_nanos() const { return nanos_; }

  // "2025-01-31T09:30:00Z", "2025-01-31T09:30:00.250Z", "2025-01-31T09:29:41.123456789Z": the
  // fraction only when non-zero, with the fewest of 3, 6 or 9 digits that hold it exactly.
  std::string to_rfc3339() const;
  // "2025-01-31 09:30:00 UTC", with the same fraction rule; used in console lines.
  std::string to_display() const;

  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;
  friend constexpr bool operator==(const Timestamp&, const Timestamp&) = default;

 private:
  constexpr Timestamp(int64_t seconds, uint32_t nanos) : seconds_(seconds), nanos_(nanos) {}

  int64_t seconds_ = 0;
  uint32_t nanos_ = 0;
};

}  // namespace orvane
