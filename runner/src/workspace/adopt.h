// Crash recovery at start-up: reaps the leases an earlier daemon left in its
// lock files and adopts the desks found on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "util/async/waker.h"
#include "workspace/layout.h"
#include "workspace/pool_state.h"

namespace korvel::workspace {

// Reads and deletes every "wt-<n>.lock.json" of the locks folder; the valid ones
// make the lease map (a later file for the same number replaces an earlier one).
std::map<std::uint64_t, LockFile> reap_lock_files(const std::filesystem::path& locks_dir);

// The numbers of the "wt-<n>" folders of the pool folder, ascending.
std::vector<std::uint64_t> list_desk_folders(const std::filesystem::path& pool_dir);

// Salvages, cleans and parks every desk folder and adopts it as a free desk; a
// desk that cannot be cleaned or parked is removed; a desk whose salvage failed
// is set aside untouched. Raises next_desk_id past every desk number handled.
// Runs before the owner task exists.
async::awaitable<void> build_worktree_pool(PoolState& state);

}  // namespace korvel::workspace
