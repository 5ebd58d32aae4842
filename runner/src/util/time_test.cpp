/*
 * Table-driven and arithmetic checks that hold a timestamp, made of whole seconds since 1970 plus
 * nanoseconds that count forward, to exact texts and values. The RFC 3339 formatter is checked
 * first against literal strings, then serves as the yardstick for both parsers, so a change in its
 * output also shows up in the parsing tests. Refusals are compared by their whole message, which
 * makes the wording part of the contract. The later tests cover carries, saturation at the 64-bit
 * ends, conversion to the system clock's type, and a settable clock shared between two threads.
 */
#include "util/time.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace korvel::util {
namespace time_test {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(TimeTest, FormatUsesFewestFractionDigits) {
  struct Case {
    std::int64_t secs;
    std::uint32_t nanos;
    // Expected text in the default suffix form; each one must end in a single Z, because the loop
    // below cuts that character off to build the +00:00 variant.
    std::string z;
  };
  // Fractions come out in groups of three digits, as none, 3, 6 or 9: 120'000'000 ns gives .120
  // and not .12, while 1'000 ns needs six digits. The nanoseconds add to the second even before
  // 1970, so {-1, 999'999'999} is one nanosecond before the epoch. Years outside 0000 to 9999
  // carry a sign.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1714557600, 500'000'000, "2024-05-01T10:00:00.500Z"},
      {1714557600, 120'000'000, "2024-05-01T10:00:00.120Z"},
      {1714557600, 123'456'000, "2024-05-01T10:00:00.123456Z"},
      {1714557600, 1'000, "2024-05-01T10:00:00.000001Z"},
      {1714557600, 1, "2024-05-01T10:00:00.000000001Z"},
      {1714557600, 999'999'999, "2024-05-01T10:00:00.999999999Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {-1, 999'999'999, "1969-12-31T23:59:59.999999999Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
      // Far outside what 64-bit nanosecond counts can hold.
      {-62167219200, 0, "0000-01-01T00:00:00Z"},
      {-62167219201, 0, "-0001-12-31T23:59:59Z"},
      {253402300799, 5'000'000, "9999-12-31T23:59:59.005Z"},
      {253402300800, 0, "+10000-01-01T00:00:00Z"},
      // The ends of the 64-bit seconds range.
      {std::numeric_limits<std::int64_t>::max(), 999'999'999,
       "+292277026596-12-04T15:30:07.999999999Z"},
      {std::numeric_limits<std::int64_t>::min(), 0, "-292277022657-01-27T08:29:52Z"},
  };
  for (const auto& c : cases) {
    Timestamp t = Timestamp::from_unix(c.secs, c.nanos);
    EXPECT_EQ(format_rfc3339(t), c.z);
    // The fmt formatter has to agree with the default form, the one ending in Z.
    EXPECT_EQ(fmt::format("{}", t), c.z);
    std::string plus = c.z.substr(0, c.z.size() - 1) + "+00:00";
    EXPECT_EQ(format_rfc3339(t, UtcSuffix::kPlusZero), plus);
  }
}

// Accepted spellings, each normalised to UTC by formatting the parsed value again.
TEST(TimeTest, ParseRfc3339) {
  struct Case {
    std::string text;
    std::string utc;
  };
  // The offset is subtracted from the local time: 12:30 at +02:30 is 10:00 UTC. Digits past the
  // ninth are cut, not rounded, so .1234567891234 keeps .123456789. Second 60 rolls into the next
  // minute, here into 2017. The four-digit year limits only the text, not the result:
  // 9999-12-31T23:59:59 at -23:59 lands in year 10000.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01t10:00:00z", "2024-05-01T10:00:00Z"},
      {"2024-05-01 10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00UTC", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00uTc", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00 Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T12:30:00+02:30", "2024-05-01T10:00:00Z"},
      {"2024-05-01T00:00:00-01:00", "2024-05-01T01:00:00Z"},
      {"2024-05-01T10:00:00+0200", "2024-05-01T08:00:00Z"},
      {"2024-05-01T10:00:00+02 00", "2024-05-01T08:00:00Z"},
      {"2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00-00:00", "2024-05-01T10:00:00Z"},
      {"2024-01-01T00:00:00+23:59", "2023-12-31T00:01:00Z"},
      {"2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00.500Z"},
      {"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.0000010Z", "2024-05-01T10:00:00.000001Z"},
      {"2024-05-01T10:00:00.1234567891234Z", "2024-05-01T10:00:00.123456789Z"},
      {"2024-05-01T10:00:00.999999999-05:00", "2024-05-01T15:00:00.999999999Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
      {"0000-01-01T00:30:00+01:00", "-0001-12-31T23:30:00Z"},
      {"9999-12-31T23:59:59-23:59", "+10000-01-01T23:58:59Z"},
      {"2300-06-15T12:00:00.25Z", "2300-06-15T12:00:00.250Z"},
      {"1600-03-01T00:00:00Z", "1600-03-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    // ASSERT leaves the test on failure, so the dereference below is reached only with a value;
    // the streamed error is evaluated only when there is one.
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().message();
    EXPECT_EQ(format_rfc3339(*t), c.utc) << c.text;
  }
}

// Each refused text must yield the right one of four reasons: text that stops too early, a wrong
// character, a well-formed number outside its range, or something left over after a complete
// timestamp.
TEST(TimeTest, ParseRfc3339Refusals) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const std::string range = "input is out of range";
  const std::string invalid = "input contains invalid characters";
  // The trailing underscore is needed because short is a keyword.
  const std::string short_ = "premature end of input";
  const std::string trailing = "trailing input";
  // Where the text breaks off decides the reason: ending right after the dot is premature, but a Z
  // there is an invalid character. Second 61 is out of range although 60 parses. 1900 was no leap
  // year, so its 29 February is refused. The non-ASCII literal is split in two because a hex
  // escape swallows all hex digits that follow it, and "024" would otherwise join the escape.
  const Case cases[] = {
      {"", short_},
      {"202", short_},
      {"2024", short_},
      {"2024-05-01", short_},
      {"2024-05-01T10:00", short_},
      {"2024-05-01T10:00:00", short_},
      {"2024-05-01T10:00:00.", short_},
      {"2024-05-01T10:00:00+01", short_},
      {"2024-05-01T10:00:00+01:0", short_},
      {"2024-05-01T10:00:00.Z", invalid},
      {"2024-05-01X10:00:00Z", invalid},
      {"24-05-01T10:00:00Z", invalid},
      {"2024/05/01T10:00:00Z", invalid},
      {"2024-5-01T10:00:00Z", invalid},
      {"2024-05-01T10:00:00EST", invalid},
      {"2024-05-01T10:00:00+1:00", invalid},
      {"\xEF\xBC\x92"
       "024-05-01T10:00:00Z",
       invalid},
      {"2024-13-01T00:00:00Z", range},
      {"2024-00-01T00:00:00Z", range},
      {"2024-05-00T00:00:00Z", range},
      {"2024-05-32T00:00:00Z", range},
      {"2023-02-29T00:00:00Z", range},
      {"2024-04-31T00:00:00Z", range},
      {"1900-02-29T00:00:00Z", range},
      {"2024-05-01T24:00:00Z", range},
      {"2024-05-01T10:60:00Z", range},
      {"2024-05-01T10:00:61Z", range},
      {"2024-05-01T10:00:00+24:00", range},
      {"2024-05-01T10:00:00+01:60", range},
      {"2024-05-01T10:00:00Zjunk", trailing},
      {"2024-05-01T10:00:00Z ", trailing},
      {"2024-05-01T10:00:00+01:00:00", trailing},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_EQ(t.error().message(), c.reason) << c.text;
  }
}

TEST(TimeTest, FormatParseRoundTrip) {
  // The samples need 9, 3, 6 and 9 fraction digits in turn. The last two fall near the years 1578
  // and 9892, beyond the roughly 292 years either side of 1970 that a 64-bit nanosecond count
  // covers, so an implementation passing through such a count would fail here.
  const Timestamp samples[] = {
      Timestamp::from_unix(0, 1),
      Timestamp::from_unix(1'700'000'000, 123'000'000),
      Timestamp::from_unix(-12'345'678'901, 999'999'000),
      Timestamp::from_unix(250'000'000'000, 42),
  };
  for (const auto& t : samples) {
    EXPECT_EQ(*parse_rfc3339(format_rfc3339(t)), t) << format_rfc3339(t);
    EXPECT_EQ(*parse_rfc3339(format_rfc3339(t, UtcSuffix::kPlusZero)), t);
  }
}

// Mail-style dates with their looser syntax; the results are compared in RFC 3339 form so that
// both parsers are held to the same notation.
TEST(TimeTest, ParseRfc2822) {
  struct Case {
    std::string text;
    std::string utc;
  };
  // Named zones work as offsets: 02:28 EST is five hours behind UTC, hence 07:28, and 00:28 PDT is
  // seven behind. The lone letter A counts as UTC. Short years are expanded: 15 becomes 2015, 99
  // becomes 1999, and the three-digit 115 is added to 1900, giving 2015. Missing seconds mean
  // zero, and parenthesised comments may nest and hold escaped parentheses.
  const Case cases[] = {
      {"Wed, 21 Oct 2015 07:28:00 GMT", "2015-10-21T07:28:00Z"},
      {"wed, 21 oct 2015 07:28:00 gmt", "2015-10-21T07:28:00Z"},
      {"21 Oct 2015 07:28:00 +0000", "2015-10-21T07:28:00Z"},
      {"Wed,21 Oct 2015 07:28:00 UT", "2015-10-21T07:28:00Z"},
      {"  Wed ,  21  Oct  2015  07 : 28 : 00  GMT  ", "2015-10-21T07:28:00Z"},
      {"Wed, 21 Oct 2015 09:28:00 +0200", "2015-10-21T07:28:00Z"},
      {"Wed, 21 Oct 2015 06:58:00 -0030", "2015-10-21T07:28:00Z"},
      {"Wed, 21 Oct 2015 02:28:00 EST", "2015-10-21T07:28:00Z"},
      {"Wed, 21 Oct 2015 03:28:00 EDT", "2015-10-21T07:28:00Z"},
      {"Wed, 21 Oct 2015 00:28:00 PDT", "2015-10-21T07:28:00Z"},
      {"Wed, 21 Oct 2015 07:28:00 Z", "2015-10-21T07:28:00Z"},
      {"Wed, 21 Oct 2015 07:28:00 A", "2015-10-21T07:28:00Z"},
      {"Wed, 21 Oct 2015 07:28 GMT", "2015-10-21T07:28:00Z"},
      {"Wed, 21 Oct 2015 07:28:00 -0000 (no zone)", "2015-10-21T07:28:00Z"},
      {"Wed, 21 Oct 2015 07:28:00 GMT (a (nested \\) comment)) (two)", "2015-10-21T07:28:00Z"},
      {"Thu, 1 Oct 2015 07:28:00 GMT", "2015-10-01T07:28:00Z"},
      {"Wed, 21 Oct 15 07:28:00 GMT", "2015-10-21T07:28:00Z"},
      {"Thu, 21 Oct 99 07:28:00 GMT", "1999-10-21T07:28:00Z"},
      {"21 Oct 115 07:28:00 GMT", "2015-10-21T07:28:00Z"},
      {"Sat, 31 Dec 2016 23:59:60 GMT", "2017-01-01T00:00:00Z"},
      {"Mon, 01 Jan 2300 00:00:00 GMT", "2300-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc2822(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().message();
    EXPECT_EQ(format_rfc3339(*t), c.utc) << c.text;
  }
}

TEST(TimeTest, ParseRfc2822Refusals) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const std::string range = "input is out of range";
  const std::string invalid = "input contains invalid characters";
  const std::string short_ = "premature end of input";
  // The weekday may be left out, but a given one must fit the date: 21 October 2015 was a
  // Wednesday, so Thu is refused with a reason of its own. The day takes at most two digits, which
  // makes 021 and 120 invalid, and the hour needs exactly two. An unclosed comment counts as
  // premature end.
  const Case cases[] = {
      {"", short_},
      {"Wed, 21 Oct 2015 07:28:00", short_},
      {"Wed, 21 Oct", short_},
      {"Wed, 21 Oct 2015 07:28:00 GMT (open", short_},
      {"Thu, 21 Oct 2015 07:28:00 GMT", "no possible date and time matching input"},
      {"Wed 21 Oct 2015 07:28:00 GMT", invalid},
      {"Wednesday, 21 Oct 2015 07:28:00 GMT", invalid},
      {"Wed, 21 Foo 2015 07:28:00 GMT", invalid},
      {"Wed, 021 Oct 2015 07:28:00 GMT", invalid},
      {"Wed, 21 Oct 5 07:28:00 GMT", invalid},
      {"Wed, 21 Oct 2015 7:28:00 GMT", invalid},
      {"Wed, 21 Oct 2015 07:28:00 +02", short_},
      {"120", invalid},
      {"2015-10-21T07:28:00Z", invalid},
      {"Wed, 32 Oct 2015 07:28:00 GMT", range},
      {"Sun, 29 Feb 2015 07:28:00 GMT", range},
      {"Wed, 21 Oct 2015 25:28:00 GMT", range},
      {"Wed, 21 Oct 2015 07:60:00 GMT", range},
      {"Wed, 21 Oct 2015 07:28:00 +2500", range},
      {"Wed, 21 Oct 2015 07:28:00 +0160", range},
      {"Wed, 21 Oct 2015 07:28:00 GMT extra", "trailing input"},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc2822(c.text);
    // The streamed text dereferences the result, which is fine because gtest evaluates it only
    // when the assertion fails, that is, when a value is present.
    ASSERT_FALSE(t.ok()) << c.text << " gave " << format_rfc3339(*t);
    EXPECT_EQ(t.error().message(), c.reason) << c.text;
  }
}

TEST(TimeTest, TimestampArithmetic) {
  // Nanoseconds of a full second or more carry over: 1 s plus 1'500'000'000 ns is stored as 2 s
  // and 500'000'000 ns, so equal instants compare equal.
  EXPECT_EQ(Timestamp::from_unix(1, 1'500'000'000), Timestamp::from_unix(2, 500'000'000));
  // Negative milliseconds round down to the second: -1 ms becomes second -1 plus 999 ms, and
  // unix_millis turns that back into -1000 + 999 = -1.
  EXPECT_EQ(Timestamp::from_unix_millis(-1), Timestamp::from_unix(-1, 999'000'000));
  EXPECT_EQ(Timestamp::from_unix_millis(1'500), Timestamp::from_unix(1, 500'000'000));
  EXPECT_EQ(Timestamp::from_unix(-1, 999'000'000).unix_millis(), -1);

  const Timestamp t = Timestamp::from_unix(10, 100);
  // Borrows from the seconds: 100 - 200 ns is negative, so 10 s drops to 9 s and the rest is
  // 1'000'000'000 - 100 ns.
  EXPECT_EQ(t + nanoseconds(-200), Timestamp::from_unix(9, 999'999'900));
  EXPECT_EQ(t - nanoseconds(200), Timestamp::from_unix(9, 999'999'900));
  // The nanoseconds add up to exactly 1'000'000'000, which must carry into second 16 and leave
  // zero behind.
  EXPECT_EQ(t + seconds(5) + nanoseconds(999'999'900), Timestamp::from_unix(16, 0));
  EXPECT_EQ(Timestamp::from_unix(2) - Timestamp::from_unix(1, 500'000'000), milliseconds(500));
  EXPECT_EQ(Timestamp::from_unix(1, 500'000'000) - Timestamp::from_unix(2), milliseconds(-500));
  EXPECT_LT(Timestamp::from_unix(1, 5), Timestamp::from_unix(1, 6));
  // Seconds decide the order before nanoseconds do, so a large fraction doesn't lift second -1
  // above a default timestamp.
  EXPECT_LT(Timestamp::from_unix(-1, 999'999'999), Timestamp());

  // Nothing wraps at the edges: differences and shifts saturate.
  const Timestamp distant = Timestamp::from_unix(std::numeric_limits<std::int64_t>::max() / 2);
  // The gap is about 4.6e18 seconds, while 64-bit nanoseconds reach only about 9.2e9 seconds, so
  // the difference is clamped to the end that matches its sign.
  EXPECT_EQ(distant - Timestamp(), nanoseconds::max());
  EXPECT_EQ(Timestamp() - distant, nanoseconds::min());
  const Timestamp last =
      Timestamp::from_unix(std::numeric_limits<std::int64_t>::max(), 999'999'999);
  EXPECT_EQ(last + seconds(1), last);
  // The two carried seconds would overflow the maximum, so construction saturates too, and to the
  // full last nanosecond, not to a fraction of zero.
  EXPECT_EQ(Timestamp::from_unix(std::numeric_limits<std::int64_t>::max(), 2'000'000'000), last);
  const Timestamp first = Timestamp::from_unix(std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(first - seconds(1), first);
  // The smallest nanosecond count has no positive counterpart in 64 bits, so subtracting it can't
  // be done by negating it. Its magnitude is the maximum plus one, which the right side adds in
  // two steps.
  EXPECT_EQ(Timestamp() - nanoseconds::min(), Timestamp() + nanoseconds::max() + nanoseconds(1));
  EXPECT_EQ(distant.unix_millis(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(distant.to_system(), std::chrono::system_clock::time_point::max());
}

TEST(TimeTest, SystemTimePointsConvert) {
  using std::chrono::system_clock;
  // -1.500000001 s rounds down to second -2, leaving 499'999'999 ns. Building the time point this
  // way requires a system clock that ticks at least as finely as nanoseconds, since a coarser one
  // would not convert implicitly.
  const system_clock::time_point tp = system_clock::time_point(nanoseconds(-1'500'000'001));
  const Timestamp t = Timestamp::from_system(tp);
  EXPECT_EQ(t, Timestamp::from_unix(-2, 499'999'999));
  EXPECT_EQ(t.to_system(), tp);

  const Timestamp before = Timestamp::from_system(system_clock::now());
  // The util qualifier is needed because the using-declaration above hides the function of the
  // same name. Equality is allowed as both readings may fall on one tick.
  EXPECT_GE(util::system_clock().now(), before);
}

TEST(TimeTest, FakeClockIsSettable) {
  FakeClock clock(Timestamp::from_unix(100));
  // Reads go through the base interface, as code under test would do, while changes are made on
  // the fake itself.
  const Clock& as_clock = clock;
  EXPECT_EQ(as_clock.now(), Timestamp::from_unix(100));
  clock.advance(milliseconds(1'500));
  EXPECT_EQ(as_clock.now(), Timestamp::from_unix(101, 500'000'000));
  clock.set(Timestamp::from_unix(5));
  EXPECT_EQ(as_clock.now(), Timestamp::from_unix(5));

  // One thread advances while the other reads, so the clock's own locking or atomicity is
  // exercised; the values read meanwhile are not checked.
  std::thread other([&] {
    for (int i = 0; i < 1000; ++i) clock.advance(milliseconds(1));
  });
  for (int i = 0; i < 1000; ++i) (void)clock.now();
  other.join();
  // 1000 steps of 1 ms take the clock from 5 s to 6 s; a lost update would leave it short. Joining
  // first ensures that all steps have been made.
  EXPECT_EQ(clock.now(), Timestamp::from_unix(6));
}

}  // namespace time_test
}  // namespace korvel::util
