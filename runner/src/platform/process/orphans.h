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
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/process/command.h"  // kLineageVariable, Command::lineage
#include "util/result.h"

namespace korvel::platform {

// A tag no other agent of this process (or of any other process) carries.
// `folder` is where the lineage's agent works (a desk, a chat's worktree):
// what the lineage runs is then found by that folder too (lineage_alive_under).
// The lineage begins now: what it starts is started from here on.
std::string new_lineage_tag(const std::filesystem::path& folder = {});

// Names the folder of a lineage handed out without one (a bridge that learns
// where it works only at its first turn); a folder already named stays.
void place_lineage(std::string_view tag, const std::filesystem::path& folder);

// Now, on the clock process start times are read by (clock ticks since boot
// on Linux, the system time in 100 ns units on Windows): a mark that tells
// what a lineage started after it from what it started before.
std::uint64_t process_clock_now();

// Whether a process of lineage `tag` still runs: one that carries the tag or
// descends from one, or (Linux) an orphan this process adopted whose
// environment no longer says whose it is (cleared, or a new session's) and
// that started while the lineage lived. Such an orphan may be another
// lineage's of the same time: it counts for each, which errs towards "alive".
// Blocking: a walk of /proc (Windows: the lineage's job).
bool lineage_alive(std::string_view tag);

// The same for every lineage whose folder is `folder` or lies inside it: the
// fact "some process that an agent working there started is still alive",
// whatever it did to its environment or session since. An ended lineage is
// forgotten once nothing of it runs.
bool lineage_alive_under(const std::filesystem::path& folder);

// Ends what lineage `tag` started at or after `since` (a process_clock_now
// mark) and what descends from it, but never the process `spare` (the agent
// itself, which keeps serving): what one turn of a long-lived agent left
// running, while the agent and what it started before the turn stay. The
// same bounds as end_lineage. The number of processes found.
std::size_t end_lineage_since(std::string_view tag, std::uint64_t since, std::int64_t spare,
                              std::chrono::steady_clock::duration grace);

// PR_SET_CHILD_SUBREAPER, and a thread that reaps the adopted orphans that
// exit (never a child this process started itself). Once per process; later
// calls do nothing.
Status adopt_orphaned_descendants();

// Keeps what this process knows of its lineages in `file` from now on, for
// the next process in its place should this one be killed before it could
// end them. What an earlier process left there (of this boot, and not this
// process's own) is settled first: whatever carries one of its tags, and
// what descends from such a process, is ended; its lineages are remembered
// as ended now, so that an orphan of theirs that no longer says whose it is
// still counts for lineage_alive_under (it went to one of that process's
// ancestors when it died, which the file names). On Windows a lineage's
// job ends with the process that holds it: nothing is kept. An empty `file`
// keeps the book nowhere from then on. Blocking. The number of processes
// ended; an error when the file cannot be written.
Result<std::size_t> keep_lineages_in(const std::filesystem::path& file,
                                     std::chrono::steady_clock::duration grace);

// Ends every process of lineage `tag` (as lineage_alive counts them), and
// whatever descends from one of them, until a look finds none left: SIGTERM, up to `grace` for them
// to go, then SIGKILL and up to `grace` again (on Windows: the lineage's job is terminated, and its
// processes get up to `grace` to be gone). This process itself is never among them. Blocking. The
// number of processes found.
std::size_t end_lineage(std::string_view tag, std::chrono::steady_clock::duration grace);

// The same for every tag this process handed out (the daemon's last step).
std::size_t end_every_lineage(std::chrono::steady_clock::duration grace);

}  // namespace korvel::platform
