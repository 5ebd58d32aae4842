// How the system's own command interpreter reads a command line (sh on Linux;
// cmd or PowerShell on Windows), where it differs from sh, whose rules the
// callers apply on every system.
#pragma once

#include <string_view>

namespace korvel::platform {

// Whether it takes a backslash as it stands, where sh takes it for an escape
// (".git\hooks" stays that; sh reads ".githooks"). True on Windows.
bool shell_keeps_backslashes();

// Whether `word` refers to a variable that it expands, beyond sh's "$NAME":
// cmd's "%NAME%" on Windows; never on Linux, whose interpreter is sh.
bool names_system_shell_variable(std::string_view word);

}  // namespace korvel::platform
