// How a child process ended: an exit code, or the signal that killed it.
#pragma once

#include <optional>
#include <string>

namespace korvel::platform {

struct ExitStatus {
  std::optional<int> code;    // set when the child called exit
  std::optional<int> signal;  // set when a signal ended the child

  static ExitStatus exited(int c) { return {c, std::nullopt}; }
  static ExitStatus killed_by(int s) { return {std::nullopt, s}; }

  bool success() const { return code == 0; }

  // "exit code 3" or "signal 9 (SIGKILL)".
  std::string describe() const;

  bool operator==(const ExitStatus&) const = default;
};

}  // namespace korvel::platform
