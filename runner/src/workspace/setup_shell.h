// Which program runs a work directory's setup command.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process/command.h"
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

// The command that runs `command` as `sh -c command`, its streams and folder
// left to the caller but its standard input. On Linux the shell is "sh", its
// input piped: it runs the command, with /dev/null as the command's input,
// once a line (the go-ahead) arrives there, and exits 125 without running it
// when the input ends first. On Windows the shell is setup_shell()'s for the
// daemon's PATH, its input null and its command line split by MSYS2's rules;
// fails with setup_shell()'s error when there is none.
Result<platform::Command> setup_shell_command(const std::string& command);

}  // namespace korvel::workspace
