// Programs that outlive the process that started them, and the checks and
// signals the service layer needs for a process it only knows by its id.
//
// A detached program runs in a session of its own (so it leads its own process
// group and has no controlling terminal), is not our child (it is started
// through an intermediate that exits at once, so it never becomes our zombie),
// reads /dev/null and appends its output to a log file. Nothing else of ours
// stays open in it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/stop_request.h"
#include "util/result.h"

namespace korvel::platform {

struct DetachedCommand {
  std::filesystem::path program;  // an absolute path: no PATH lookup
  std::vector<std::string> args;
  // Set on top of the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  std::filesystem::path log_file;  // standard output and error, appended (created 0600)
};

// Starts the program and returns its process id (which is also its session and
// process-group id). Fails when the log file cannot be opened or the program
// cannot be executed ("cannot start \"…\": …").
Result<pid_t> spawn_detached(const DetachedCommand& command);

// Whether `pid` names a process that runs (a zombie does not count).
bool process_running(pid_t pid);

// Whether `pid` runs and leads its own session, as a detached program does: a
// reused id that now names some other process almost never does.
bool session_leader_running(pid_t pid);

// What the kernel tells of a process started by someone else. Each needs the
// right to look into the process (the same user, or root): a process of another
// user reads as empty, which callers take as "not ours".
//
// Whether `pid` holds the exclusive flock of `lock_file` through one of its
// own descriptors (a lock taken by a helper on a descriptor it shares counts,
// since the lock belongs to the open file).
bool process_holds_lock(pid_t pid, const std::filesystem::path& lock_file);
// The arguments it was started with, its program first; empty when unreadable.
std::vector<std::string> process_arguments(pid_t pid);
// One variable of the environment it was started with.
std::optional<std::string> process_environment(pid_t pid, std::string_view name);
// The folder it works in.
std::optional<std::filesystem::path> process_working_dir(pid_t pid);

// Asks the process group `pgid` to stop. A group that no longer exists is
// success.
Status stop_process_group(pid_t pgid, StopRequest how);

// The absolute path of the running executable.
Result<std::filesystem::path> current_executable();

// The executable `pid` runs, as the kernel names it (a file replaced since the
// process started shows as "{path} (deleted)"), and whether that image is the
// very file `file` names now (same device and inode).
struct ProcessImage {
  std::filesystem::path path;
  bool is_file = false;
};
Result<ProcessImage> process_image(pid_t pid, const std::filesystem::path& file);

}  // namespace korvel::platform
