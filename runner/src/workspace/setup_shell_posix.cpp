#include "workspace/setup_shell.h"

namespace korvel::workspace {

Result<std::string> setup_shell(std::optional<std::string_view>) { return std::string("sh"); }

Result<platform::Command> setup_shell_command(const std::string& command) {
  // The shell waits for our go-ahead on its standard input before it runs
  // the command: a daemon killed before the caller gives it leaves a shell
  // that reads the end of its input and exits, never a command that the next
  // daemon cannot find to end. The command itself reads nothing.
  platform::Command cmd("sh");
  cmd.arg("-c")
      .arg("IFS= read -r go || exit 125; exec </dev/null; exec sh -c \"$1\"")
      .arg("korvel-setup")
      .arg(command)
      .set_stdin(platform::Stdio::piped());
  return cmd;
}

}  // namespace korvel::workspace
