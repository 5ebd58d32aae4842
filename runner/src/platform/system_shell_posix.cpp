#include "platform/system_shell.h"

namespace korvel::platform {

bool shell_keeps_backslashes() { return false; }

bool names_system_shell_variable(std::string_view) { return false; }

}  // namespace korvel::platform
