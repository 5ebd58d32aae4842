#include <cstdlib>
#include <filesystem>

#include "platform/process/program_lookup.h"
#include "util/text.h"
#include "workspace/setup_shell.h"

namespace korvel::workspace {

Result<std::string> setup_shell(std::optional<std::string_view> path_value) {
  auto sh = platform::find_program("sh", path_value);
  if (sh.ok()) return std::move(sh).value();
  auto git = platform::find_program("git", path_value);
  if (git.ok()) {
    const std::string found = std::move(git).value();
    if (auto shell = shell_beside_git(std::filesystem::u8path(found))) {
      const auto text = shell->u8string();
      return std::string(text.begin(), text.end());
    }
    return Err(Error::format("program \"sh\" not found on PATH, nor in the git installation of {}",
                             util::quoted(found)));
  }
  return Err(Error::format("program \"sh\" not found on PATH, nor a git installation with one"));
}

Result<platform::Command> setup_shell_command(const std::string& command) {
  // Windows has no sh of its own: the one on PATH, else the shell of the git
  // installation PATH finds. The command is not held back for a go-ahead
  // there: what the daemon starts ends with it, not in a group that the next
  // daemon must find, and it reads no input.
  const char* path_value = std::getenv("PATH");
  auto shell = setup_shell(path_value ? std::optional<std::string_view>(path_value) : std::nullopt);
  if (!shell.ok()) return Err(std::move(shell).error());
  // That shell is an MSYS2 program (Git for Windows' own, or one like it): its
  // runtime splits the command line by MSYS2's rules, under which the C
  // runtime's quoting would halve a run of backslashes in the command.
  platform::Command cmd(std::move(shell).value());
  cmd.arg("-c")
      .arg(command)
      .set_stdin(platform::Stdio::null())
      .command_line_rules(platform::CommandLineRules::kMsys2);
  return cmd;
}

}  // namespace korvel::workspace
