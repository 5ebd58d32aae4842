/*
 * Builds, without starting it, the PowerShell command that runs an installer script; the target
 * directory travels in KORVEL_INSTALL_DIR, not as an argument.
 */
#include "cli/self_update.h"
#include "util/path_text.h"

namespace korvel::cli {

platform::Command installer_command(const std::filesystem::path& script,
                                    const std::filesystem::path& install_dir) {
  platform::Command command("powershell");
  command.arg("-ExecutionPolicy").arg("ByPass").arg(util::path_to_utf8(script));
  // An inherited value from another PowerShell edition can keep Windows PowerShell from loading
  // its own modules.
  command.env_remove("PSModulePath");
  command.env("KORVEL_INSTALL_DIR", util::path_to_utf8(install_dir));
  return command;
}

}  // namespace korvel::cli
