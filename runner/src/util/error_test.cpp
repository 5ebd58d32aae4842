/*
 * Checks the text forms of an error chain, then the TRY macros, using small helpers that fail for
 * numbers below 1, to show an error passing through a caller unchanged and taking context
 * afterwards.
 */
#include "util/error.h"

#include <gtest/gtest.h>

#include "util/result.h"

namespace korvel {
namespace error_test {

TEST(ErrorTest, FormsShowTopMessageOrWholeChain) {
  Error e = Error("disk full").context("writing config.toml").context("saving");
  EXPECT_EQ(fmt::format("{}", e), "saving");
  EXPECT_EQ(fmt::format("{:#}", e), "saving: writing config.toml: disk full");
  // The outer parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(e.causes(), (std::vector<std::string>{"writing config.toml", "disk full"}));
}

TEST(ErrorTest, Report) {
  struct Case {
    Error error;
    std::string expected;
  };
  Error deep("c10");
  // Wraps from c9 down to c0, so that under "top" the causes run from c0 to c10 with the numbers 0
  // to 10. The two-digit number shows that the column stays right-aligned.
  for (int i = 9; i >= 0; --i) deep = std::move(deep).context("c" + std::to_string(i));
  deep = std::move(deep).context("top");
  const Case cases[] = {
      {Error("no runner named x"), "Error: no runner named x\n"},
      {Error("two\nlines"), "Error: two\nlines\n"},
      {Error("No such file or directory (os error 2)").context("reading /c/config.toml"),
       "Error: reading /c/config.toml\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {Error("first\nsecond").context("top"), "Error: top\n\nCaused by:\n    first\n    second\n"},
      {Error("c").context("b").context("a").context("top"),
       "Error: top\n\nCaused by:\n    0: a\n    1: b\n    2: c\n"},
      {Error("c\nmore").context("b").context("top"),
       "Error: top\n\nCaused by:\n    0: b\n    1: c\n       more\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.expected);
  std::string r = deep.report();
  EXPECT_NE(r.find("\n    0: c0\n"), std::string::npos) << r;
  EXPECT_NE(r.find("\n   10: c10\n"), std::string::npos) << r;
}

Result<int> parse_positive(int v) {
  if (v <= 0) return Err(Error::format("{} is not positive", v));
  return v;
}

Result<int> doubled(int v) {
  // A failure returns from here before the doubling, so -1 yields parse_positive's own message.
  TRY_ASSIGN(int x, parse_positive(v));
  return x * 2;
}

Status check(int v) {
  // The parsed value is dropped; only a failure matters to a Status.
  TRY(parse_positive(v));
  return {};
}

TEST(ResultTest, PropagatesErrorsAndValues) {
  EXPECT_EQ(doubled(4).value(), 8);
  EXPECT_EQ(doubled(-1).error().message(), "-1 is not positive");
  EXPECT_TRUE(check(1).ok());
  Status s = check(0).context("checking");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full(), "checking: 0 is not positive");
}

}  // namespace error_test
}  // namespace korvel
