// Starting a work directory's pool: folders, the canonical clone, crash
// recovery, then the owner task.
#pragma once

#include <filesystem>

#include "config/workdir_config.h"
#include "util/async/clock.h"
#include "util/async/waker.h"
#include "workspace/pool.h"
#include "workspace/pool_state.h"
#include "workspace/work_return.h"

namespace korvel::workspace {

// The work directory's worktrees_dir when set, else worktrees_root/<name>.
std::filesystem::path pool_folder(const config::WorkdirConfig& workdir,
                                  const std::filesystem::path& worktrees_root);

// Never fails: whatever makes the pool unusable leaves it unhealthy with a
// reason ("pool init failed: …"), and its owner task runs all the same. The
// daemon passes its data directory's "worktrees" folder as the root. `clock`
// times the pool's own waits (tests shrink them). `report` hears what each
// return (adoption at start-up included) did with a holder's work.
// `processes_alive` says whether a process a run or chat of this pool started
// still lives (agents_may_work asks it); none: no such process is known.
async::awaitable<WorktreePool> start_worktree_pool(config::WorkdirConfig workdir,
                                                   std::filesystem::path worktrees_root,
                                                   async::Clock& clock = async::current_clock(),
                                                   ReturnReport report = {},
                                                   ProcessesAlive processes_alive = {});

}  // namespace korvel::workspace
