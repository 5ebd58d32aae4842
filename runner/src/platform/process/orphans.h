// What an agent starts outside its own process group, and how it is ended.
//
// An agent leads a process group of its own and is ended with it, but what it
// starts in a session of its own (a shell snapshot, a double-forked helper, a
// background server) escapes the group's signals. Each agent process carries a
// lineage tag in its environment, which what it starts inherits, so the
// escaped processes can still be found and ended once the agent is gone. The
// daemon also makes itself the reaper of its descendants' orphans, so they
// stay below it rather than going to init, and reaps those that exit.
//
// On Windows a lineage is a job object that every child started with the tag
// (Command::lineage) runs in, and so does whatever it starts: a child's kill
// ends that child alone, and end_lineage ends the job. The daemon holds the
// jobs' only handles, and they end what they hold when it dies.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/process/command.h"  // kLineageVariable, Command::lineage
#include "util/result.h"

namespace korvel::platform {

// A tag no other agent of this process (or of any other process) carries.
std::string new_lineage_tag();

// PR_SET_CHILD_SUBREAPER, and a thread that reaps the adopted orphans that
// exit (never a child this process started itself). Once per process; later
// calls do nothing.
Status adopt_orphaned_descendants();

// Ends every process that carries `tag`, and whatever descends from one of
// them: SIGTERM, up to `grace` for them to go, then SIGKILL and up to `grace`
// again (on Windows: the lineage's job is terminated, and its processes get up
// to `grace` to be gone). This process itself is never among them. Blocking.
// The number of processes found.
std::size_t end_lineage(std::string_view tag, std::chrono::steady_clock::duration grace);

// The same for every tag this process handed out (the daemon's last step).
std::size_t end_every_lineage(std::chrono::steady_clock::duration grace);

}  // namespace korvel::platform
