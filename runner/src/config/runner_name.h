// The rule for the names users give runners.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::config {

inline constexpr std::size_t MAX_RUNNER_NAME_LEN = 128;  // in bytes

enum class RunnerNameError {
  Empty,
  TooLong,
  BadCharacters,
};

// Nothing when `name` is acceptable; otherwise the first problem, tested in the
// order empty, too long, bad characters. A name starts with an ASCII letter, digit
// or "_" and continues with those or "." and "-".
std::optional<RunnerNameError> validate_runner_name(std::string_view name);

// The text shown to the user for a refused name.
std::string runner_name_error_display(RunnerNameError error);

// A refused name as a message quotes it: quoted, its control characters
// escaped, and past 64 characters cut, with its length said ("\"aaa…\" (300
// characters)"): a name can be as long as whoever sent it liked.
std::string quoted_runner_name(std::string_view name);

// Why a runner the cloud just created under `name` (a name the cloud chose) was
// refused, after it was deleted in the cloud again: "the cloud named the new
// runner …". The name is quoted, its control characters escaped.
std::string cloud_runner_name_refused(std::string_view name, RunnerNameError error);

}  // namespace korvel::config
