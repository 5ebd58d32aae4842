// Granting a desk to a lease request: a free desk, or a new one while the pool
// may still grow.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "util/async/waker.h"
#include "workspace/lease.h"
#include "workspace/pool_state.h"

namespace korvel::workspace {

struct AcquireGranted {
  WorktreeLease lease;
};

struct AcquireQueued {
  enum class Reason { AllBusy, BranchHeld, Transient };
  LeaseRequest request;  // handed back for the queue
  Reason reason = Reason::AllBusy;
  std::string message;  // Transient: the error's text with its causes
};

struct AcquireUnhealthy {
  std::string workdir;
  std::string reason;
};

// A request no wait can serve: a branch name git refuses, or a branch that a
// checkout outside the pool's desks holds. `message` names the branch.
struct AcquireFailed {
  std::string message;
};

using AcquireOutcome =
    std::variant<AcquireGranted, AcquireQueued, AcquireUnhealthy, AcquireFailed>;

// Owner task only.
async::awaitable<AcquireOutcome> acquire_desk(LeaseRequest request, PoolState& state);

// Forced worktree removal of `desk` in the canonical clone, then a prune. A
// folder that git would not remove (it is no worktree of the clone) is moved
// to the pool's quarantine folder, or deleted when empty. Never fails.
async::awaitable<void> remove_desk(const PoolState& state, std::filesystem::path desk);

// A desk folder that is no worktree (its ".git" is gone) goes to the pool's
// quarantine folder with whatever it holds, and git forgets the worktree. The
// move is logged; a failed move leaves the folder where it is.
async::awaitable<void> quarantine_desk(const PoolState& state, std::uint64_t desk_id,
                                       std::filesystem::path desk);

// Deletes a desk's lock file; failures are dropped.
void remove_lock_file(const std::filesystem::path& file);

// Whether a configured setup command is to be run (present and not blank).
bool has_setup_command(const PoolState& state);

}  // namespace korvel::workspace
