// Which program runs a work directory's setup command.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace korvel::workspace {

// The shell of a Git for Windows installation, found from its git.exe: that
// installation puts `cmd\git.exe` (or `bin\git.exe`, or `mingw64\bin\git.exe`)
// on the search path but, by default, not the folder of its sh.exe. Looked
// for in `bin\sh.exe`, then `usr\bin\sh.exe` of the installation's root.
std::optional<std::filesystem::path> shell_beside_git(const std::filesystem::path& git_program);

// The program to start as "sh": on Linux the name itself, looked up when the
// command starts. On Windows "sh" on `path_value` (PATH's value) when there is
// one, else the shell of the git that `path_value` finds; the error names
// both searches.
Result<std::string> setup_shell(std::optional<std::string_view> path_value);

}  // namespace korvel::workspace
