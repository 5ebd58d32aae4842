// Replacing korvel's own executable with the newest release: asked by
// `korvel update`, and by the daemon's automatic update.
//
// The release feed is the cloud's (`[daemon].cloud_url`): it names the newest
// version, where its executable is and the executable's minisign signature.
// Nothing downloaded is run or put in place before that signature checks out
// against the key fixed in this build. The swap is a rename in the
// executable's own folder, so the path names the old file or the new one,
// never a mix; a new executable that does not start is replaced by the old one
// again. Updates are serialised across processes by a lock on ".update.lock"
// in the data folder; a check takes no lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "config/paths.h"
#include "platform/process/command.h"
#include "util/result.h"

namespace korvel::cli {

namespace update_outcome {
struct AlreadyLatest {};
struct UpdateAvailable {
  std::string new_version;  // "(unknown)" when the feed names none
};
struct Swapped {
  std::string new_version;
  std::optional<std::string> old_version;
  // The former executable, still there under a second name when the caller
  // asked to keep it (to put it back should the new one not serve).
  std::optional<std::filesystem::path> previous;
};
}  // namespace update_outcome
using UpdateOutcome = std::variant<update_outcome::AlreadyLatest, update_outcome::UpdateAvailable,
                                   update_outcome::Swapped>;

// `executable` is the file to replace (the running program unless given).
// Prints nothing and restarts nothing. With `keep_previous`, a swap leaves the
// former executable beside the new one as "{executable}.previous" (on Windows
// "{executable}.previous.exe"; see Swapped::previous); otherwise it is removed.
// With `interruptible` (a command in a terminal), Ctrl+C or SIGTERM during the
// download ends the update with an error and leaves nothing behind; the
// daemon's own update leaves its signals to the daemon. Each update first
// removes what an update killed earlier left beside the executable.
boost::asio::awaitable<Result<UpdateOutcome>> self_update(config::Paths paths, bool check,
                                                          std::filesystem::path executable = {},
                                                          bool keep_previous = false,
                                                          bool interruptible = false);

// The release installer's command line: on Windows `powershell
// -ExecutionPolicy ByPass <script>` with PSModulePath removed from its
// environment (a module folder of the user's must not change what the script
// runs), here `sh <script>`; KORVEL_INSTALL_DIR names the folder to install
// into; its input and output are the console's.
platform::Command installer_command(const std::filesystem::path& script,
                                    const std::filesystem::path& install_dir);

// Runs the verified installer `script` to replace `executable`: the running
// executable first gets its second name ("{executable}.previous.exe" on
// Windows), so that the installer can write the new one in its place; when
// the installer cannot start, fails, runs past `limit` or leaves no
// executable behind, the former one is put back and the call fails. On
// success returns the second name when `keep_previous`, else removes it
// (Windows keeps a running image: the next update removes it then).
boost::asio::awaitable<Result<std::optional<std::filesystem::path>>> run_installer(
    const std::filesystem::path& executable, const std::filesystem::path& script,
    bool keep_previous, std::chrono::milliseconds limit);

// Puts `previous` back in place of `executable`. "putting {previous} back as
// {executable}" with the OS error when the rename fails.
Status restore_previous(const std::filesystem::path& previous,
                        const std::filesystem::path& executable);

}  // namespace korvel::cli
