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

#include <cstdint>
#include <filesystem>
#include <functional>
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

// A process known by what no later process can share with it: its id, the
// moment it started (clock ticks since boot) and the boot it started in. What
// a process runs (its command line, its environment) is no such mark: right
// after exec both can read empty, and any process may claim them.
struct ProcessIdentity {
  pid_t pid = 0;
  std::uint64_t start_ticks = 0;
  std::string boot_id;
  bool operator==(const ProcessIdentity&) const = default;
};

// Keeps the identity of a program being started where its starter's callers
// find it again (a pid file).
using DetachedRecord = std::function<Status(const ProcessIdentity&)>;

// spawn_detached, and the started program's identity, taken while the
// intermediate still holds its id (so it cannot name anyone else yet). The
// program runs only after `record` has returned success with that identity:
// when it fails, or the caller dies before it is done, the program never runs.
Result<ProcessIdentity> spawn_detached_identified(const DetachedCommand& command,
                                                  const DetachedRecord& record = {});

// The identity of what `pid` names now, when it runs (a zombie does not).
std::optional<ProcessIdentity> identify_process(pid_t pid);

// Whether the very process `who` names still runs.
bool identity_running(const ProcessIdentity& who);

// Asks the process group `who` leads to stop, only while `who` is the process
// its id names at that moment: a process that has gone, or an id that another
// process took over, is left alone (success).
Status stop_identified_group(const ProcessIdentity& who, StopRequest how);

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
