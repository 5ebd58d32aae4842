/*
 * Checks runner names and builds the messages about refused ones. validate_runner_name yields an
 * error code, runner_name_error_display turns the code into a sentence, and
 * cloud_runner_name_refused joins that sentence with the name as quoted_runner_name shortens it.
 */
#include "config/runner_name.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/text.h"

namespace korvel::config {
namespace {

// Compares ranges instead of calling std::isalnum, which depends on the locale and is undefined
// for negative char values.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::optional<RunnerNameError> validate_runner_name(std::string_view name) {
  if (name.empty()) return RunnerNameError::Empty;
  if (name.size() > MAX_RUNNER_NAME_LEN) return RunnerNameError::TooLong;
  // The empty check above makes name[0] valid. Bytes of non-ASCII letters fall in none of the
  // ranges, so "é" is refused.
  if (!is_ascii_alnum(name[0]) && name[0] != '_') return RunnerNameError::BadCharacters;
  for (char c : name.substr(1)) {
    if (!is_ascii_alnum(c) && c != '_' && c != '.' && c != '-') {
      return RunnerNameError::BadCharacters;
    }
  }
  return std::nullopt;
}

std::string quoted_runner_name(std::string_view name) {
  constexpr std::size_t kShownChars = 64;
  const std::string_view shown = util::first_chars(name, kShownChars);
  // Equal byte sizes mean that nothing was cut off.
  if (shown.size() == name.size()) return util::quoted(name);
  // Characters by their leading bytes.
  const auto chars = std::count_if(name.begin(), name.end(), [](char c) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so "é" (0xC3 0xA9) counts once.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  });
  return fmt::format("{} ({} characters)", util::quoted(std::string(shown) + "…"), chars);
}

std::string cloud_runner_name_refused(std::string_view name, RunnerNameError error) {
  return fmt::format(
      "the cloud named the new runner {}, which is not a valid runner name ({}); the cloud "
      "runner was deleted again and nothing was changed here",
      quoted_runner_name(name), runner_name_error_display(error));
}

std::string runner_name_error_display(RunnerNameError error) {
  switch (error) {
    case RunnerNameError::Empty:
      return "runner name cannot be empty";
    case RunnerNameError::TooLong:
      return fmt::format("runner name is longer than {} characters", MAX_RUNNER_NAME_LEN);
    case RunnerNameError::BadCharacters:
      break;
  }
  return "runner name must start with a letter, digit, or underscore and contain only "
         "letters, digits, underscore, dot, or dash";
}

}  // namespace korvel::config
