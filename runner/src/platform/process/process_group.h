// Process groups that outlive the daemon that started them: one daemon records
// an agent's group and its leader's start time, the next checks and ends it.
// The start time tells the group from a later one that took the same number.
#pragma once

#include <cstdint>
#include <optional>

namespace korvel::platform {

// The start time of a running process in clock ticks since boot; nothing when
// it does not run (or is a zombie).
std::optional<std::uint64_t> process_start_ticks(std::int64_t pid);

// The process group of `pid`; -1 when it does not run.
std::int64_t process_group_of(std::int64_t pid);

// Kills (SIGKILL) group `pgid` when it is still the recorded one: its leader
// runs with the recorded start time, or, the leader gone, a member started no
// earlier than it. Never our own group. True when a group was killed.
bool kill_recorded_group(std::int64_t pgid, std::uint64_t start_ticks);

}  // namespace korvel::platform
