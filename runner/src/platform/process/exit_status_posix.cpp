/*
 * Words how a child ended, on POSIX, trying the exit code before the signal.
 */
#include "platform/process/exit_status.h"

#include <fmt/format.h>
#include <string.h>

namespace korvel::platform {

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit code {}", *code);
  if (signal) {
    // Null for a number without a name, hence the plain fallback.
    const char* abbrev = sigabbrev_np(*signal);
    if (abbrev) return fmt::format("signal {} (SIG{})", *signal, abbrev);
    return fmt::format("signal {}", *signal);
  }
  return "unknown exit status";
}

}  // namespace korvel::platform
