#include "platform/system_shell.h"

namespace korvel::platform {

bool shell_keeps_backslashes() { return true; }

bool names_system_shell_variable(std::string_view word) {
  return word.find('%') != std::string_view::npos;
}

}  // namespace korvel::platform
