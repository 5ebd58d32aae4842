// Wall-clock instants in UTC: RFC 3339 in and out, RFC 2822 (HTTP-date) in,
// and a clock interface that tests replace with a settable one.
//
// A Timestamp keeps whole seconds (int64) and nanoseconds apart, so years far
// outside what a nanosecond count in 64 bits can hold (1677..2262) neither
// overflow nor wrap.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <compare>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "util/result.h"

namespace korvel::util {

class Timestamp {
 public:
  static constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

  // The Unix epoch, 1970-01-01T00:00:00Z.
  constexpr Timestamp() = default;

  // Seconds since the epoch (negative before 1970) plus a sub-second part;
  // nanos of a second or more carry into the seconds (saturating at the end
  // of the int64 range).
  static constexpr Timestamp from_unix(std::int64_t seconds, std::uint32_t nanos = 0) {
    Timestamp t;
    t.nanos_ = nanos % kNanosPerSecond;
    if (__builtin_add_overflow(seconds, nanos / kNanosPerSecond, &t.seconds_)) {
      t.seconds_ = INT64_MAX;
      t.nanos_ = kNanosPerSecond - 1;
    }
    return t;
  }
  static Timestamp from_unix_millis(std::int64_t millis);
  static Timestamp from_system(std::chrono::system_clock::time_point tp);

  std::int64_t unix_seconds() const { return seconds_; }
  std::uint32_t subsec_nanos() const { return nanos_; }
  // Milliseconds since the epoch, saturating at the int64 range.
  std::int64_t unix_millis() const;
  // Saturates at the range of system_clock (about 1677..2262).
  std::chrono::system_clock::time_point to_system() const;

  // Shifts by a duration; saturates at the int64 seconds range.
  Timestamp operator+(std::chrono::nanoseconds d) const;
  Timestamp operator-(std::chrono::nanoseconds d) const;
  // `*this - earlier`, saturating at the range of std::chrono::nanoseconds.
  std::chrono::nanoseconds operator-(const Timestamp& earlier) const;

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;

 private:
  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;  // always < kNanosPerSecond
};

// How the UTC offset is written: "Z" (files, IPC, cloud messages) or
// "+00:00" (the agent adapters' `ended_at`).
enum class UtcSuffix { kZ, kPlusZero };

// YYYY-MM-DDTHH:MM:SS, a fraction of 3, 6 or 9 digits (the fewest that hold
// the value; none when it is zero), then the suffix. Years outside 0..9999 are
// written with a sign and at least four digits.
std::string format_rfc3339(Timestamp t, UtcSuffix suffix = UtcSuffix::kZ);

// RFC 3339 date-time with a required offset, converted to UTC. Accepted:
// "YYYY-MM-DD", then "T", "t" or a space, then "HH:MM:SS" with an optional
// fraction of one or more digits (digits past the ninth are read and ignored),
// optional blanks, then "Z", "z", "UTC" in any case, or a sign with two-digit
// hours and minutes (at most 23:59) separated by ":", nothing or blanks.
// A second of 60 (leap second) reads as the next second. The error's message is
// the reason alone, one of "input is out of range", "input contains invalid
// characters", "premature end of input" and "trailing input".
Result<Timestamp> parse_rfc3339(std::string_view text);

// RFC 2822 date-time as HTTP dates use it, e.g. "Wed, 21 Oct 2015 07:28:00 GMT":
// optional day name and comma, day, month name, year (two-digit years are
// 1950..2049, three-digit ones +1900), HH:MM with optional :SS, and a zone:
// +hhmm/-hhmm, UT, GMT, the US zones (EST, EDT, CST, CDT, MST, MDT, PST, PDT)
// or a military letter (read as +0000). Letters are case-insensitive; blanks
// may surround the parts. A day name that contradicts the date is refused.
// Errors carry the same reasons as parse_rfc3339, plus "no possible date and
// time matching input" for a contradicting day name.
Result<Timestamp> parse_rfc2822(std::string_view text);

// The wall clock. Code that reads the time takes a Clock& so tests can set it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Timestamp now() const = 0;
};

// The real clock (CLOCK_REALTIME, nanosecond resolution).
class SystemClock final : public Clock {
 public:
  Timestamp now() const override;
};
// A process-wide SystemClock.
Clock& system_clock();

// A clock that stands still until told otherwise. Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Timestamp start = Timestamp::from_unix(1'700'000'000)) : now_(start) {}
  Timestamp now() const override;
  void set(Timestamp t);
  void advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  Timestamp now_;
};

}  // namespace korvel::util

// `{}` writes format_rfc3339 with "Z".
template <>
struct fmt::formatter<korvel::util::Timestamp> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Ctx>
  auto format(const korvel::util::Timestamp& t, Ctx& ctx) const {
    std::string s = korvel::util::format_rfc3339(t);
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
