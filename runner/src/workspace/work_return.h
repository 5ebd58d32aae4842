// The one way the daemon takes work out of a folder an agent worked in: a
// desk at its run's end and at its return, the chat worktree at a chat's
// close. Nothing the agent wrote into the configuration decides where that
// work goes: the clone's shared configuration is put back to the pool's
// record first (each change logged at WARN and named to the caller, for the
// run's history), the folder's own configuration removed; only then is the
// work committed on the holder's own branch (or a branch of the daemon's)
// and pushed to origin's recorded URL, with the commits the holder made on
// its own branch.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/async/waker.h"
#include "util/result.h"
#include "util/uuid.h"
#include "workspace/git.h"
#include "workspace/layout.h"

namespace korvel::workspace {

class WorktreePool;

// Puts the clone's shared configuration back to the pool's record; one line
// per change put back, or why it could not be (it is then pending).
using ConfigPutBack = std::function<async::awaitable<Result<std::vector<std::string>>>()>;

// The pool's own put-back (WorktreePool::put_back_config), for a holder that
// is not the pool's owner task: a run (its id) or a chat session.
ConfigPutBack pool_put_back(const WorktreePool& pool, util::Uuid holder, LockKind holder_kind);

struct ReturnedWork {
  std::vector<std::string> put_back;                  // the configuration changes put back
  std::vector<std::filesystem::path> removed_config;  // the folder's own configuration
  // Why the uncommitted work could not be committed (it is still in the
  // folder); ok otherwise. A put-back that failed is such a reason: what
  // the salvage stages must not depend on the exclude or attributes file
  // an agent may have left.
  Status salvage;
  // The commit of the uncommitted work and where it went; none when there
  // was nothing to commit.
  std::optional<SalvagedWork> work;
  // The holder's own branch as it stood (its own commits): pushed now, or
  // why not. Neither when it has no branch, or the salvage commit is on it.
  std::optional<Error> branch_push_error;
  // The branches of kept work (the holder's own, a salvage branch) whose
  // push, besides the salvage commit's own, put on origin what origin
  // lacked: at a desk's return, work an earlier push could not bring there.
  struct Brought {
    std::string branch;
    std::string sha;
  };
  std::vector<Brought> brought;
  // Notes `push` of `branch` in `brought` when it moved origin.
  void note_push(const std::string& branch, const BranchPush& push);
};

awaitable<ReturnedWork> return_work(const ConfigPutBack& put_back, CheckedWorktree where,
                                    SalvageTarget target);

// Whose work a return took, and from which folder.
struct ReturnedFrom {
  util::Uuid holder;
  std::filesystem::path folder;
  std::optional<std::string> branch;  // the holder's own branch
};

// Tells the holder's record what a return of its desk did with its work
// (the desk's return, adoption at start-up, a set-aside desk's later try): a
// run's history then says where the work is, also when only the return could
// push it. The daemon gives it to each pool (start_worktree_pool); the pool's
// owner calls it before it serves the next lease.
using ReturnReport = std::function<awaitable<void>(const ReturnedFrom&, const ReturnedWork&)>;

// "; put back the clone's configuration: <change>; <change>" for a history
// line, empty when nothing was put back.
std::string put_back_note(const std::vector<std::string>& put_back);

}  // namespace korvel::workspace
