/*
 * Pins the runner name rule and the texts built on it: which names pass, which error wins when
 * several apply, and how a refused name appears in a message. The cases are rows of input and
 * expected result. Messages are compared whole, so a change of wording has to be made here too.
 */
#include "config/runner_name.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel::config {
namespace runner_name_test {

// `expected` is nullopt for a name that must be accepted.
struct NameCase {
  std::string name;
  std::optional<RunnerNameError> expected;
};

// The names of 128 and 129 bytes sit on either side of MAX_RUNNER_NAME_LEN. Dash and dot appear
// both inside an accepted name and at the start of refused ones, because only the first character
// has the narrower rule.
TEST(RunnerName, AcceptsAndRefusesInRuleOrder) {
  const NameCase cases[] = {
      {"build", std::nullopt},
      {"_private", std::nullopt},
      {"9lives", std::nullopt},
      {"a.b-c_d", std::nullopt},
      {std::string(128, 'a'), std::nullopt},
      {"", RunnerNameError::Empty},
      {std::string(129, 'a'), RunnerNameError::TooLong},
      // Length is tested before characters.
      {std::string(129, '!'), RunnerNameError::TooLong},
      {"-lead", RunnerNameError::BadCharacters},
      {".lead", RunnerNameError::BadCharacters},
      {"has space", RunnerNameError::BadCharacters},
      {"slash/name", RunnerNameError::BadCharacters},
      {"caf\xc3\xa9", RunnerNameError::BadCharacters},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_runner_name(c.name), c.expected) << c.name;
  }
}

TEST(RunnerName, DisplayTexts) {
  EXPECT_EQ(runner_name_error_display(RunnerNameError::Empty), "runner name cannot be empty");
  EXPECT_EQ(runner_name_error_display(RunnerNameError::TooLong),
            "runner name is longer than 128 characters");
  EXPECT_EQ(runner_name_error_display(RunnerNameError::BadCharacters),
            "runner name must start with a letter, digit, or underscore and contain only "
            "letters, digits, underscore, dot, or dash");
}

// A refused name is quoted whole up to 64 characters; a longer one is cut,
// with its length said, so a name sent at any length stays one short line.
TEST(RunnerName, ARefusedNameIsQuotedShort) {
  // The last row has 70 letters and an escape character: the escape lies past the cut at 64, so it
  // adds to the count of 71 but is not shown.
  struct Case {
    std::string name;
    std::string shown;
  } cases[] = {
      {"a b", "\"a b\""},
      {std::string(64, 'n'), "\"" + std::string(64, 'n') + "\""},
      {std::string(300, 'n'), "\"" + std::string(64, 'n') + "…\" (300 characters)"},
      {std::string(70, 'n') + "\x1b", "\"" + std::string(64, 'n') + "…\" (71 characters)"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_runner_name(c.name), c.shown) << c.name.size();
  // The function does not validate; it formats the name and error it is given, so the test
  // supplies a pair that belongs together.
  const std::string cloud =
      cloud_runner_name_refused(std::string(300, 'x'), RunnerNameError::TooLong);
  EXPECT_EQ(cloud, "the cloud named the new runner \"" + std::string(64, 'x') +
                       "…\" (300 characters), which is not a valid runner name (runner name is "
                       "longer than 128 characters); the cloud runner was deleted again and "
                       "nothing was changed here");
}

}  // namespace runner_name_test
}  // namespace korvel::config
