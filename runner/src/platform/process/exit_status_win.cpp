#include "platform/process/exit_status.h"

#include <fmt/format.h>

namespace korvel::platform {

// A Windows process ends with an exit code only.
std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit code {}", *code);
  if (signal) return fmt::format("signal {}", *signal);
  return "unknown exit status";
}

}  // namespace korvel::platform
