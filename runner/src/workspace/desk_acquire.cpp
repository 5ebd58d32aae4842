#include "workspace/desk_acquire.h"

#include <chrono>
#include <system_error>

#include "util/async/blocking.h"
#include "util/async/clock.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time.h"
#include "workspace/git.h"
#include "workspace/layout.h"
#include "workspace/queue.h"
#include "workspace/run_branch.h"
#include "workspace/setup_command.h"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;
namespace log = util::log;
using namespace std::chrono_literals;

constexpr unsigned kSetupAttempts = 2;

AcquireOutcome queued(LeaseRequest request, AcquireQueued::Reason reason,
                      std::string message = {}) {
  return AcquireQueued{std::move(request), reason, std::move(message)};
}

AcquireOutcome unhealthy(PoolState& state, std::string reason) {
  mark_unhealthy(state, reason);
  return AcquireUnhealthy{state.name(), std::move(reason)};
}

void give_back_desk_number(PoolState& state) {
  if (state.next_desk_id > 0) --state.next_desk_id;
}

Status write_lock(const fs::path& file, const LeaseRequest& request) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) {
    return Err(Error(ec.message())
                   .context(fmt::format(
                       "creating lock folder {}",
                       util::quoted(util::decode_utf8_lossy(file.parent_path().string())))));
  }
  LockFile lock{request.kind, request.holder_id, request.branch, util::system_clock().now()};
  return store_lock_file(file, lock);
}

// Step 7: lock file, branch, lease.
async::awaitable<AcquireOutcome> grant(LeaseRequest request, PoolState& state, Desk& desk) {
  const std::uint64_t n = desk.id;
  const fs::path lock_file = lock_file_path(state.pool_dir, n);
  Status st = write_lock(lock_file, request);
  if (st.ok() && request.branch && !request.branch->empty()) {
    // The checkout may write branch settings into the clone's shared config.
    auto repo_guard = co_await lock_repository(state.canonical);
    st = co_await checkout_run_branch(desk.path, *request.branch);
  }
  if (!st.ok()) {
    log::warn(kPoolLogTarget, "checkout failed; queueing",
              {{"workdir", state.name()}, {"desk_id", n}, {"error", st.error()}});
    remove_lock_file(lock_file);
    std::string message = st.error().full();
    co_return queued(std::move(request), AcquireQueued::Reason::Transient, std::move(message));
  }
  desk.leased = true;
  desk.holder = request.holder_id;
  AcquireGranted granted{WorktreeLease(desk.path, request.holder_id, n, state.self)};
  co_return granted;
}

}  // namespace

void remove_lock_file(const fs::path& file) {
  // Only a file: a folder standing in the lock file's place is not ours to delete.
  std::error_code ec;
  auto st = fs::symlink_status(file, ec);
  if (ec || st.type() == fs::file_type::directory) return;
  fs::remove(file, ec);
}

bool has_setup_command(const PoolState& state) {
  return state.config.setup_command && !util::trim(*state.config.setup_command).empty();
}

async::awaitable<void> remove_desk(const PoolState& state, fs::path desk) {
  auto removed = co_await git_worktree_remove(state.canonical, desk, true);
  if (!removed.ok()) {
    auto delete_folder = [desk] {
      std::error_code ec;
      if (fs::exists(desk, ec)) fs::remove_all(desk, ec);
    };
    co_await async::spawn_blocking(delete_folder);
  }
  auto pruned = co_await git_worktree_prune(state.canonical);
  (void)pruned;
}

async::awaitable<AcquireOutcome> acquire_desk(LeaseRequest request, PoolState& state) {
  if (state.unhealthy_reason) {
    AcquireUnhealthy refused{state.name(), *state.unhealthy_reason};
    co_return refused;
  }
  if (request.branch) {
    auto held = co_await worktree_branch_map(state.canonical);
    if (!held.ok()) {
      std::string message = held.error().full();
      co_return queued(std::move(request), AcquireQueued::Reason::Transient, std::move(message));
    }
    if (held->count(*request.branch) != 0) {
      co_return queued(std::move(request), AcquireQueued::Reason::BranchHeld);
    }
  }
  for (auto& desk : state.desks) {
    if (!desk.leased) co_return co_await grant(std::move(request), state, desk);
  }
  if (state.desks.size() >= state.config.pool_size) {
    co_return queued(std::move(request), AcquireQueued::Reason::AllBusy);
  }

  const std::uint64_t n = state.next_desk_id++;
  const fs::path path = desk_path(state.pool_dir, n);
  auto added = co_await git_worktree_add(state.canonical, path);
  if (!added.ok()) {
    log::warn(kPoolLogTarget, "worktree add failed; retrying once",
              {{"workdir", state.name()}, {"desk_id", n}, {"error", added.error()}});
    co_await remove_desk(state, path);
    co_await async::sleep_for(1s, *state.clock);
    added = co_await git_worktree_add(state.canonical, path);
    if (!added.ok()) {
      give_back_desk_number(state);
      co_return unhealthy(state, "worktree setup failed: " + added.error().full());
    }
  }

  if (has_setup_command(state)) {
    Status setup;
    for (unsigned attempt = 0; attempt < kSetupAttempts; ++attempt) {
      if (attempt > 0) co_await async::sleep_for(2s, *state.clock);
      setup = co_await run_setup_command(path, *state.config.setup_command);
      if (setup.ok()) break;
      log::warn(kPoolLogTarget, "setup_command failed",
                {{"workdir", state.name()}, {"attempt", attempt}, {"error", setup.error()}});
    }
    if (!setup.ok()) {
      co_await remove_desk(state, path);
      give_back_desk_number(state);
      co_return unhealthy(state, "worktree setup failed: " + setup.error().full());
    }
  }

  Desk made{path, n, false, {}};
  state.desks.push_back(std::move(made));
  co_return co_await grant(std::move(request), state, state.desks.back());
}

}  // namespace korvel::workspace
