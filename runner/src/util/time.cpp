/*
 * Converts instants to RFC 3339 text and RFC 3339 or RFC 2822 text to instants, does saturating
 * arithmetic on Timestamp, and implements the real and the settable clock. Both parsers move a
 * Scanner over the text, fill a Fields, check ranges on the way and pass it to to_timestamp, which
 * relies on those checks; a refusal is thrown as ParseFailure and run_parser turns it into an Err.
 * Formatting goes the other way, from seconds to a day count, a civil date and digits in a fixed
 * buffer. Seconds are split by flooring, so the nanosecond part stays non-negative before 1970.
 */
#include "util/time.h"

#include <array>
#include <limits>

namespace korvel::util {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kNanos = Timestamp::kNanosPerSecond;

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Built-in division rounds towards zero, so an inexact quotient of operands with different signs
  // is one too high: -1 / 1000 is 0 and becomes -1. b must not be zero.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
// From the remainder, not from a - floor_div(a, b) * b: near the int64 minimum
// that product lies below the range and overflows.
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  const std::int64_t r = a % b;
  return (r != 0 && (r < 0) != (b < 0)) ? r + b : r;
}

std::int64_t clamp_i64(__int128 v) {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  // Compared at 128 bits and narrowed only once the value is known to fit.
  return v < lo ? lo : v > hi ? hi : static_cast<std::int64_t>(v);
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back
// (Howard Hinnant's civil-date algorithms, on 64-bit years).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // lets the month formula ignore it.
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  // Days since 1 March. With March as month 0, (153 * m + 2) / 5 gives the days before a month: 31
  // for April (1), 61 for May (2), 306 for January (10).
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01. For
  // 1970-01-01 itself: y = 1969, era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468
  // = 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365, as the last days of a cycle would otherwise
  // land in the next year. Day 0 has doe 135080: (135080 - 92 + 3 - 0) / 365 = 369.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // mp 10 and 11 are January and February, which belong to the following calendar year, so the
  // year shifted in days_from_civil is put back.
  return {yoe + era * 400 + (m <= 2), m, d};
}

constexpr bool is_leap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12, as it indexes the table; the parsers check it before they get here.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// 0 = Sunday.
constexpr unsigned weekday_from_days(std::int64_t z) {
  // Day 0 was a Thursday, hence the 4. The floored remainder keeps earlier days in 0..6: day -1
  // gives 3, Wednesday.
  return static_cast<unsigned>(floor_mod(z + 4, 7));
}

// The reasons a date-time text is refused.
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kImpossible = "no possible date and time matching input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTooLong = "trailing input";

struct ParseFailure {
  // Points at one of the string constants above, so it remains valid after the stack has unwound.
  const char* reason;
};

// A cursor over the text. Failures unwind as ParseFailure, caught at the two
// entry points below, so no exception leaves this file.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool at_end() const { return pos_ >= s_.size(); }
  // Only to be called when !at_end(); there is no check here.
  char peek() const { return s_[pos_]; }
  std::string_view rest() const { return s_.substr(pos_); }
  void advance(std::size_t n = 1) { pos_ += n; }

  // Exactly n ASCII digits.
  std::int64_t digits(std::size_t n) {
    // pos_ does not pass the size, so this subtraction cannot wrap. Length is tested before
    // content: "20x" read as four digits is a premature end, not an invalid character.
    if (s_.size() - pos_ < n) fail(kTooShort);
    std::int64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') fail(kInvalid);
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    return v;
  }
  // At least `min` digits, as many as there are; `count` receives how many.
  std::int64_t digits_at_least(std::size_t min, std::size_t& count) {
    if (s_.size() - pos_ < min) fail(kTooShort);
    std::int64_t v = 0;
    count = 0;
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      // Nine digits already exceed every value a caller can use.
      if (count >= 9) fail(kOutOfRange);
      v = v * 10 + (peek() - '0');
      // Leading zeros count too, which lets the caller tell the year 0015 from the two-digit 15.
      ++count;
      ++pos_;
    }
    // The length was checked above, so too few digits here means that another character stood
    // among them.
    if (count < min) fail(kInvalid);
    return v;
  }
  void expect(char c) {
    if (at_end()) fail(kTooShort);
    if (peek() != c) fail(kInvalid);
    ++pos_;
  }
  void skip_blanks() {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) ++pos_;
  }
  // Consumes `word` in any ASCII letter case.
  bool consume_word(std::string_view word) {
    // A mismatch leaves the position alone, so callers can try one word after another and then
    // peek at the same character. `word` itself must be in lower case, since only the text is
    // folded.
    if (s_.size() - pos_ < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (ascii_lower(s_[pos_ + i]) != word[i]) return false;
    }
    pos_ += word.size();
    return true;
  }
  std::string_view letters() {
    std::size_t start = pos_;
    while (!at_end() && is_letter(peek())) ++pos_;
    return s_.substr(start, pos_ - start);
  }

  [[noreturn]] static void fail(const char* reason) { throw ParseFailure{reason}; }
  static char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
  static bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// What a parser has read, in local time. Month, hour and minute must be in range before
// to_timestamp sees them; second may be 60.
struct Fields {
  std::int64_t year = 0;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
  std::int64_t offset_seconds = 0;  // local = UTC + offset
};

void check_range(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  if (v < lo || v > hi) Scanner::fail(kOutOfRange);
}

// The parsers only limit the day to 31, so 30 February is refused here. The offset is subtracted
// from a plain count of seconds, so crossing midnight needs no date handling: 00:30 at +01:00
// becomes 23:30 on the day before.
Timestamp to_timestamp(const Fields& f) {
  if (f.day > days_in_month(f.year, f.month)) Scanner::fail(kOutOfRange);
  // A leap second (:60) is the instant one second after :59.
  std::int64_t secs = days_from_civil(f.year, f.month, f.day) * kSecondsPerDay + f.hour * 3600 +
                      f.minute * 60 + f.second - f.offset_seconds;
  return Timestamp::from_unix(secs, f.nanos);
}

// "." and one or more digits; digits past the ninth are read and ignored.
std::uint32_t fraction(Scanner& sc) {
  if (sc.at_end()) Scanner::fail(kTooShort);
  if (sc.peek() < '0' || sc.peek() > '9') Scanner::fail(kInvalid);
  std::uint32_t v = 0;
  int n = 0;
  while (!sc.at_end() && sc.peek() >= '0' && sc.peek() <= '9') {
    // Nine digits are at most 999,999,999, which fits 32 bits. Later digits still have to be
    // consumed, or the zone would not be found after them.
    if (n < 9) {
      v = v * 10 + static_cast<std::uint32_t>(sc.peek() - '0');
      ++n;
    }
    sc.advance();
  }
  // Scales a short fraction up to nanoseconds: ".5" has v = 5 and n = 1, and eight more factors of
  // ten make 500,000,000.
  for (; n < 9; ++n) v *= 10;
  return v;
}

template <typename Fn>
Result<Timestamp> run_parser(Fn&& fn) {
  try {
    return fn();
  } catch (const ParseFailure& f) {
    return Err(Error(f.reason));
  }
}

}  // namespace

Timestamp Timestamp::from_unix_millis(std::int64_t millis) {
  // Flooring both parts keeps negative input right: -1 ms becomes second -1 plus 999,000,000 ns.
  return from_unix(floor_div(millis, 1000),
                   static_cast<std::uint32_t>(floor_mod(millis, 1000)) * 1'000'000u);
}

Timestamp Timestamp::from_system(std::chrono::system_clock::time_point tp) {
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return from_unix(floor_div(ns, kNanos), static_cast<std::uint32_t>(floor_mod(ns, kNanos)));
}

std::int64_t Timestamp::unix_millis() const {
  // The product can exceed 64 bits, hence the wider type. Second -1 with 999,000,000 ns gives
  // -1000 + 999 = -1, the reverse of from_unix_millis.
  return clamp_i64(static_cast<__int128>(seconds_) * 1000 + nanos_ / 1'000'000);
}

std::chrono::system_clock::time_point Timestamp::to_system() const {
  using std::chrono::system_clock;
  const __int128 ns = static_cast<__int128>(seconds_) * kNanos + nanos_;
  const auto d = std::chrono::nanoseconds(clamp_i64(ns));
  // Clamped as nanoseconds first, then converted to the tick of system_clock, which may be
  // coarser.
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(d));
}

Timestamp Timestamp::operator+(std::chrono::nanoseconds d) const {
  const std::int64_t count = d.count();
  // A negative duration is split by flooring as well: adding -1 ns to second 5 adds -1 second and
  // 999,999,999 ns, giving second 4. Both nanosecond parts are below one second, so a single carry
  // is enough.
  __int128 secs = static_cast<__int128>(seconds_) + floor_div(count, kNanos);
  std::int64_t nanos = static_cast<std::int64_t>(nanos_) + floor_mod(count, kNanos);
  if (nanos >= kNanos) {
    nanos -= kNanos;
    ++secs;
  }
  const std::int64_t clamped = clamp_i64(secs);
  // Out of range gives the very last or very first instant, nanoseconds included, so a saturated
  // result does not sort before a representable one it should follow.
  if (clamped != secs) return from_unix(clamped, clamped > 0 ? kNanosPerSecond - 1 : 0);
  return from_unix(clamped, static_cast<std::uint32_t>(nanos));
}

Timestamp Timestamp::operator-(std::chrono::nanoseconds d) const {
  // The lowest count has no positive counterpart, so negating it would overflow. Its magnitude is
  // the maximum plus one, added in two steps.
  if (d.count() == std::numeric_limits<std::int64_t>::min()) {
    return (*this + std::chrono::nanoseconds::max()) + std::chrono::nanoseconds(1);
  }
  return *this + (-d);
}

std::chrono::nanoseconds Timestamp::operator-(const Timestamp& earlier) const {
  // The nanosecond difference may be negative and is therefore taken signed: 5.1 s - 4.9 s is
  // 1,000,000,000 - 800,000,000 = 200,000,000 ns.
  const __int128 ns = (static_cast<__int128>(seconds_) - earlier.seconds_) * kNanos +
                      (static_cast<std::int64_t>(nanos_) - earlier.nanos_);
  return std::chrono::nanoseconds(clamp_i64(ns));
}

namespace {

// `width` decimal digits of `v` at `out`, zero-padded; returns the end.
char* put_digits(char* out, std::uint64_t v, int width) {
  // Filled from the right. Digits beyond `width` would be dropped, so the value has to fit.
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return out + width;
}

}  // namespace

// Written digit by digit into a buffer: every heartbeat carries a time, and
// the formatter's general path cost ten times as much.
std::string format_rfc3339(Timestamp t, UtcSuffix suffix) {
  // Flooring puts second -1 on day -1 at second 86399, which prints as 1969-12-31T23:59:59.
  const std::int64_t days = floor_div(t.unix_seconds(), kSecondsPerDay);
  const std::int64_t sod = floor_mod(t.unix_seconds(), kSecondsPerDay);
  const Civil c = civil_from_days(days);

  std::string out;
  if (c.year >= 0 && c.year <= 9999) {
    out.resize(4);
    put_digits(out.data(), static_cast<std::uint64_t>(c.year), 4);
  } else {
    // The sign is written separately and the magnitude padded: year -5 gives "-0005", year 10000
    // gives "+10000".
    out = fmt::format("{}{:04}", c.year < 0 ? '-' : '+', c.year < 0 ? -c.year : c.year);
  }
  // "-MM-DDThh:mm:ss" and at most ".nnnnnnnnn" and "+00:00".
  char buf[32];
  // The longest text is 15 + 10 + 6 = 31 characters, which fits the 32. There is no terminator;
  // the append below uses the length. A longer part needs a larger buffer.
  char* p = buf;
  *p++ = '-';
  p = put_digits(p, c.month, 2);
  *p++ = '-';
  p = put_digits(p, c.day, 2);
  *p++ = 'T';
  p = put_digits(p, static_cast<std::uint64_t>(sod / 3600), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<std::uint64_t>(sod / 60 % 60), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<std::uint64_t>(sod % 60), 2);
  const std::uint32_t n = t.subsec_nanos();
  if (n != 0) {
    *p++ = '.';
    // The coarsest unit that divides evenly decides the width: 120,000,000 prints .120 and
    // 1,500,000 prints .001500.
    if (n % 1'000'000 == 0) {
      p = put_digits(p, n / 1'000'000, 3);
    } else if (n % 1'000 == 0) {
      p = put_digits(p, n / 1'000, 6);
    } else {
      p = put_digits(p, n, 9);
    }
  }
  const std::string_view zone = suffix == UtcSuffix::kZ ? "Z" : "+00:00";
  for (char ch : zone) *p++ = ch;
  out.append(buf, static_cast<std::size_t>(p - buf));
  return out;
}

Result<Timestamp> parse_rfc3339(std::string_view text) {
  return run_parser([&]() -> Timestamp {
    Scanner sc(text);
    Fields f;
    f.year = sc.digits(4);
    sc.expect('-');
    f.month = static_cast<unsigned>(sc.digits(2));
    check_range(f.month, 1, 12);
    sc.expect('-');
    f.day = static_cast<unsigned>(sc.digits(2));
    // Only a rough limit; the length of the month is checked in to_timestamp, after the whole text
    // has been read.
    check_range(f.day, 1, 31);
    if (sc.at_end()) Scanner::fail(kTooShort);
    if (sc.peek() != 'T' && sc.peek() != 't' && sc.peek() != ' ') Scanner::fail(kInvalid);
    sc.advance();
    f.hour = static_cast<unsigned>(sc.digits(2));
    check_range(f.hour, 0, 23);
    sc.expect(':');
    f.minute = static_cast<unsigned>(sc.digits(2));
    check_range(f.minute, 0, 59);
    sc.expect(':');
    f.second = static_cast<unsigned>(sc.digits(2));
    check_range(f.second, 0, 60);
    if (!sc.at_end() && sc.peek() == '.') {
      sc.advance();
      f.nanos = fraction(sc);
    }

    sc.skip_blanks();
    if (sc.at_end()) Scanner::fail(kTooShort);
    if (sc.peek() == 'Z' || sc.peek() == 'z') {
      sc.advance();
    } else if (sc.consume_word("utc")) {
    } else if (sc.peek() == '+' || sc.peek() == '-') {
      const bool negative = sc.peek() == '-';
      sc.advance();
      const std::int64_t hours = sc.digits(2);
      if (!sc.at_end() && sc.peek() == ':') {
        sc.advance();
      } else {
        sc.skip_blanks();
      }
      if (sc.rest().size() < 2) Scanner::fail(kTooShort);
      const char m1 = sc.rest()[0], m2 = sc.rest()[1];
      if (m1 >= '6' && m1 <= '9' && m2 >= '0' && m2 <= '9') Scanner::fail(kOutOfRange);
      const std::int64_t minutes = sc.digits(2);
      check_range(minutes, 0, 59);
      check_range(hours, 0, 23);
      // The sign covers hours and minutes alike: -05:30 is -19800 seconds.
      f.offset_seconds = (hours * 3600 + minutes * 60) * (negative ? -1 : 1);
    } else {
      Scanner::fail(kInvalid);
    }
    if (!sc.at_end()) Scanner::fail(kTooLong);
    return to_timestamp(f);
  });
}

Result<Timestamp> parse_rfc2822(std::string_view text) {
  return run_parser([&]() -> Timestamp {
    static constexpr std::array<std::string_view, 7> kDayNames = {"sun", "mon", "tue", "wed",
                                                                  "thu", "fri", "sat"};
    static constexpr std::array<std::string_view, 12> kMonthNames = {
        "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    Scanner sc(text);
    Fields f;

    sc.skip_blanks();
    // -1 means that no day name was given, which skips the comparison at the end.
    int weekday = -1;
    if (!sc.at_end() && Scanner::is_letter(sc.peek())) {
      for (std::size_t i = 0; i < kDayNames.size(); ++i) {
        if (sc.consume_word(kDayNames[i])) {
          // The position in kDayNames is the weekday number, Sunday being 0, as weekday_from_days
          // returns it.
          weekday = static_cast<int>(i);
          break;
        }
      }
      if (weekday < 0) Scanner::fail(kInvalid);
      sc.skip_blanks();
      sc.expect(',');
      sc.skip_blanks();
    }

    std::size_t n = 0;
    f.day = static_cast<unsigned>(sc.digits_at_least(1, n));
    if (n > 2) Scanner::fail(kInvalid);
    check_range(f.day, 1, 31);
    sc.skip_blanks();
    if (sc.at_end()) Scanner::fail(kTooShort);
    f.month = 0;
    for (std::size_t i = 0; i < kMonthNames.size(); ++i) {
      if (sc.consume_word(kMonthNames[i])) {
        f.month = static_cast<unsigned>(i + 1);
        break;
      }
    }
    // Fewer than three characters cannot hold a month name, so that counts as a premature end.
    if (f.month == 0) Scanner::fail(sc.rest().size() < 3 ? kTooShort : kInvalid);
    sc.skip_blanks();
    f.year = sc.digits_at_least(2, n);
    // The number of digits decides, not the value: 49 becomes 2049 and 50 becomes 1950, but 0049
    // stays year 49. With three digits, 123 becomes 2023.
    if (n == 2) f.year += f.year < 50 ? 2000 : 1900;
    if (n == 3) f.year += 1900;
    sc.skip_blanks();

    f.hour = static_cast<unsigned>(sc.digits(2));
    check_range(f.hour, 0, 23);
    sc.skip_blanks();
    sc.expect(':');
    sc.skip_blanks();
    f.minute = static_cast<unsigned>(sc.digits(2));
    check_range(f.minute, 0, 59);
    sc.skip_blanks();
    if (!sc.at_end() && sc.peek() == ':') {
      sc.advance();
      sc.skip_blanks();
      f.second = static_cast<unsigned>(sc.digits(2));
      check_range(f.second, 0, 60);
      sc.skip_blanks();
    }

    if (sc.at_end()) Scanner::fail(kTooShort);
    if (sc.peek() == '+' || sc.peek() == '-') {
      const bool negative = sc.peek() == '-';
      sc.advance();
      const std::int64_t hhmm = sc.digits(4);
      // The four digits are one number: -0730 reads as 730, with minutes 730 % 100 = 30 and hours
      // 730 / 100 = 7, so -27000 seconds.
      check_range(hhmm % 100, 0, 59);
      check_range(hhmm / 100, 0, 23);
      f.offset_seconds = (hhmm / 100 * 3600 + hhmm % 100 * 60) * (negative ? -1 : 1);
    } else if (Scanner::is_letter(sc.peek())) {
      struct Zone {
        std::string_view name;
        int hours;
      };
      static constexpr Zone kZones[] = {{"ut", 0},   {"gmt", 0},  {"est", -5}, {"edt", -4},
                                        {"cst", -6}, {"cdt", -5}, {"mst", -7}, {"mdt", -6},
                                        {"pst", -8}, {"pdt", -7}};
      std::string lower;
      // Takes the whole run of letters and compares it in full, so "UTC" does not match "ut"; it
      // keeps the default offset of zero.
      for (char c : sc.letters()) lower += Scanner::ascii_lower(c);
      // Any other name (the military letters among them) carries no usable
      // offset and reads as +0000.
      for (const Zone& z : kZones) {
        if (lower == z.name) f.offset_seconds = z.hours * 3600;
      }
    } else {
      Scanner::fail(kInvalid);
    }

    // Trailing comments, e.g. "+0000 (UTC)", nested and with \-escapes.
    sc.skip_blanks();
    while (!sc.at_end() && sc.peek() == '(') {
      int depth = 0;
      // The first pass consumes the opening parenthesis and raises depth to 1, which is why the
      // test comes last. An escaped character is skipped uncounted, so "(a\)b)" ends at its final
      // parenthesis.
      do {
        if (sc.at_end()) Scanner::fail(kTooShort);
        const char c = sc.peek();
        sc.advance();
        if (c == '\\') {
          if (sc.at_end()) Scanner::fail(kTooShort);
          sc.advance();
        } else if (c == '(') {
          ++depth;
        } else if (c == ')') {
          --depth;
        }
      } while (depth > 0);
      sc.skip_blanks();
    }
    if (!sc.at_end()) Scanner::fail(kTooLong);

    // Comes before the weekday test, so an impossible day is reported as out of range and the test
    // below sees a real date.
    Timestamp t = to_timestamp(f);
    // The day name belongs to the date as written, not to the UTC date, which the offset may have
    // moved to a neighbouring day.
    if (weekday >= 0 && weekday_from_days(days_from_civil(f.year, f.month, f.day)) !=
                            static_cast<unsigned>(weekday)) {
      Scanner::fail(kImpossible);
    }
    return t;
  });
}

Timestamp SystemClock::now() const {
  return Timestamp::from_system(std::chrono::system_clock::now());
}

Clock& system_clock() {
  // Created on the first call; the language makes that initialisation thread-safe.
  static SystemClock clock;
  return clock;
}

Timestamp FakeClock::now() const {
  // A Timestamp is two fields, so without the lock a reader could pair new seconds with old
  // nanoseconds.
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::set(Timestamp t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  // Reading and writing happen under one lock, so concurrent advances add up. Calling now() or
  // set() here would lock the non-recursive mutex twice.
  now_ = now_ + d;
}

}  // namespace korvel::util
