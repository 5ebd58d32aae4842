// A run's agent as its desk's lock file records it, so that a daemon killed
// mid-run leaves nothing running once the next one starts: the agent's
// process group, and its leader's start time to tell that group from a later
// one that took the same number.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/process_group.h"
#include "util/result.h"
#include "workspace/git.h"
#include "workspace/lease.h"

namespace korvel::workspace {

// The start time of a running process, as its group is recorded.
using platform::process_start_ticks;

// Adds the agent (the leader of its own process group) to the lease's lock
// file. Blocking; small.
Status record_lease_agent(const WorktreeLease& lease, std::int64_t agent_pid);

// Kills (SIGKILL) the process group `pgid` when it is still the one recorded:
// its leader runs with the recorded start time, or, the leader gone, a member
// started no earlier than it. True when a group was killed. Logs nothing.
bool stop_recorded_group(std::int64_t pgid, std::uint64_t start_ticks);

// Kills (SIGKILL) the recorded group when it is still the recorded agent's:
// its leader runs with the recorded start time, or, the leader gone, a member
// started no earlier than it. True when a group was killed.
bool stop_recorded_agent_group(std::int64_t pgid, std::uint64_t start_ticks);

// At a run's end, for the run's own salvage: records `ending` in the lock
// file of the pool's desk at `desk` (the desk's return names it in a salvage
// of its own). With `heal`, also what the desk's return does before its
// salvage: the agent's recorded group stopped, then the git lock files older
// than `before` that it left removed. Blocking; small.
struct DeskReadied {
  std::vector<std::filesystem::path> removed;  // the git lock files removed
  std::optional<std::string> branch;           // the branch the lease was for
};
DeskReadied ready_desk_for_salvage(const CheckedWorktree& desk, const std::string& ending,
                                   bool heal, std::filesystem::file_time_type before);

}  // namespace korvel::workspace
