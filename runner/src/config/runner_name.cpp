#include "config/runner_name.h"

#include <fmt/format.h>

namespace korvel::config {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::optional<RunnerNameError> validate_runner_name(std::string_view name) {
  if (name.empty()) return RunnerNameError::Empty;
  if (name.size() > MAX_RUNNER_NAME_LEN) return RunnerNameError::TooLong;
  if (!is_ascii_alnum(name[0]) && name[0] != '_') return RunnerNameError::BadCharacters;
  for (char c : name.substr(1)) {
    if (!is_ascii_alnum(c) && c != '_' && c != '.' && c != '-') {
      return RunnerNameError::BadCharacters;
    }
  }
  return std::nullopt;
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
