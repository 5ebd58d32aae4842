// The folder of an agent's shell that keeps its folder between commands
// (Claude Code's Bash tool: a "cd" in one command holds for the next). Its
// requests name no folder; the approval policy judges a command where it
// runs, so the bridge follows the commands it lets through and names the
// folder in each request ("cwd"), or null once it cannot tell.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace korvel::agent {

struct ShellFolder {
  std::optional<std::filesystem::path> dir;  // none: not known
};

// After a command that was let through: a plain "cd DIR" (options -L, -P,
// -e, -@ aside; DIR a plain word, taken from the folder before when
// relative) moves the folder; any other command that may change the shell's
// folder (cd, pushd, popd, source, ".", eval, exec, trap anywhere in it, or a
// command word made by an expansion) leaves it unknown; every other command
// leaves it as it was. From an unknown folder only a "cd" to a full path
// makes it known again.
void follow_let_through_command(ShellFolder& folder, std::string_view command);

// The folder as a request's "cwd": its text, or null when not known.
nlohmann::json shell_folder_cwd(const ShellFolder& folder);

}  // namespace korvel::agent
