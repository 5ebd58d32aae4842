// What happens to a desk when its lease comes back. Owner task only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/async/waker.h"
#include "util/result.h"
#include "util/uuid.h"
#include "workspace/layout.h"
#include "workspace/pool_state.h"

namespace korvel::workspace {

// Salvages (when asked), cleans by the clean mode, parks on a detached head,
// re-runs the setup command after a full clean, and frees the desk; a desk that
// cannot be cleaned or parked is reclaimed. A desk whose salvage failed is set
// aside untouched (see set_aside_desk). Then trims surplus desks and serves the
// queue. A number not in the pool is ignored.
async::awaitable<void> recycle_desk(PoolState& state, std::uint64_t desk_id, util::Uuid holder_id,
                                    bool salvage);

// The end of every return of a holder's desk `n` (the desk's return, its
// adoption at start-up, a set-aside desk's later try), after return_work: the
// holder's salvage branch that an earlier push could not push goes to origin
// too, and the pool's report (PoolState::report_return) hears what the
// return did with the holder's work.
async::awaitable<void> finish_return(const PoolState& state, std::uint64_t n,
                                     const CheckedWorktree& where, const ReturnedFrom& from,
                                     ReturnedWork& returned);

// Puts the clone's shared configuration and alternates back to the pool's
// record, each change logged at WARN, kept for the next lease's history and
// for the pool's status (with the holder's id when it is a run); one line per
// change. Owner task only (WorktreePool::put_back_config asks it from
// elsewhere). An error (logged) when it could not be put back.
async::awaitable<Result<std::vector<std::string>>> try_put_back_shared_config(PoolState& state,
                                                                              util::Uuid holder_id,
                                                                              LockKind holder_kind);
// The same, none when it could not be put back.
async::awaitable<std::vector<std::string>> put_back_shared_config(PoolState& state,
                                                                  util::Uuid holder_id,
                                                                  LockKind holder_kind);

// While the pool holds more desks than pool_size, removes the first free one.
async::awaitable<void> trim_surplus_desks(PoolState& state);

// Takes a desk whose uncommitted work could not be committed out of service
// without cleaning it: it leaves the desk list, stays on disk (with its lock
// file, so the next start-up salvages it again under the same holder) and is
// detached, which keeps its changes but frees its branch for other desks.
async::awaitable<void> set_aside_desk(PoolState& state, std::uint64_t desk_id, const Error& why);

// Records desk `desk_id` at `path` as set aside, its salvage to be tried
// again after the pool's back-off (doubling with each failure in a row).
// `error` says why its salvage failed.
void note_set_aside(PoolState& state, std::uint64_t desk_id, const std::filesystem::path& path,
                    const Error& error);

// Past kSetAsideBound set-aside desks the pool makes no new desk: the text a
// lease fails with (which desks, and why the last salvage failed); none
// below the bound.
std::optional<std::string> set_aside_bound_reached(const PoolState& state);

// Tries again the salvage of every set-aside desk whose back-off is over
// (before a lease): one whose work is now kept (on its holder's branch or
// salvage branch, on origin) is cleaned and back in service, its branch
// free and its lock file gone; one that fails again waits twice as long.
async::awaitable<void> retry_set_aside_desks(PoolState& state);

}  // namespace korvel::workspace
