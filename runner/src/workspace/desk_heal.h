// What an agent can leave in a desk's git folder that git itself then
// refuses to work past: lock files of a git it started and that was killed
// with it, and an operation in progress (a rebase stopped at a conflict, a
// merge, a bisect). The pool clears both when the desk comes back, once the
// holder's agent is known gone, so the next holder gets a desk git works in
// and nothing of the earlier run's state.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "util/async/waker.h"
#include "util/result.h"
#include "workspace/git.h"

namespace korvel::workspace {

// Removes the git lock files ("*.lock") in the desk's own git folder (and
// its submodules' folders there) last changed before `before`, and the lock
// of the branch the desk has checked out in the clone's shared refs: only
// that desk writes its branch. Lock files of the clone's other shared files
// (packed-refs, config) may be another desk's and stay. Returns the files
// removed. Blocking; a walk of a small folder.
std::vector<std::filesystem::path> remove_stale_git_locks(const CheckedWorktree& desk,
                                                          std::filesystem::file_time_type before);

// Ends every operation in progress in the desk (rebase, am, merge,
// cherry-pick, revert, bisect) with git's own way out that keeps the head,
// the index and the files as they are, then removes what git left of their
// state. The names of the operations ended.
async::awaitable<std::vector<std::string>> end_operations_in_progress(CheckedWorktree desk);

// Detaches the desk's head at its commit, so its branch can be checked out
// elsewhere; when git refuses (a lock it cannot take, an index it cannot
// read), the head file is written detached directly. Keeps the index and the
// files. Error: both ways failed.
async::awaitable<Status> free_desk_branch(CheckedWorktree desk);

}  // namespace korvel::workspace
