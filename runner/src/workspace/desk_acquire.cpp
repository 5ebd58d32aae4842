#include "workspace/desk_acquire.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "util/async/blocking.h"
#include "util/async/clock.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/text.h"
#include "util/time.h"
#include "workspace/desk_heal.h"
#include "workspace/desk_return.h"
#include "workspace/git.h"
#include "workspace/layout.h"
#include "workspace/pool_record.h"
#include "workspace/quarantine.h"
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

// A desk could not be made: the pool refuses leases for a back-off, then
// tries again (the space may be freed, the setup command's cause fixed)
// without waiting for a restart.
AcquireOutcome unhealthy(PoolState& state, std::string reason) {
  state.unhealthy_backoff = state.unhealthy_backoff.count() == 0
                                ? kUnhealthyBackoffFirst
                                : std::min(state.unhealthy_backoff * 2, kUnhealthyBackoffMax);
  reason += fmt::format(" (a new desk is tried again {} s after this failure)",
                        state.unhealthy_backoff.count());
  mark_unhealthy(state, reason);
  state.unhealthy_retry_at = state.clock->now() + state.unhealthy_backoff;
  return AcquireUnhealthy{state.name(), std::move(reason)};
}

// The back-off of a mark from a failed desk is over: the mark goes and this
// lease tries again.
bool unhealthy_back_off_over(PoolState& state) {
  if (!state.unhealthy_retry_at || state.clock->now() < *state.unhealthy_retry_at) return false;
  log::info(kPoolLogTarget, "trying a new desk again after the pool was marked unhealthy",
            {{"workdir", state.name()}, {"reason", *state.unhealthy_reason}});
  state.unhealthy_reason.reset();
  state.unhealthy_retry_at.reset();
  return true;
}

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

fs::path same_file_or_path(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

// A folder this pool set aside with work it could not keep.
bool set_aside_by_pool(const PoolState& state, const fs::path& at) {
  return state.set_aside.count(comparable_path(at)) != 0;
}

void give_back_desk_number(PoolState& state) {
  if (state.next_desk_id > 0) --state.next_desk_id;
}

Status write_lock(const fs::path& file, const LeaseRequest& request) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) {
    return Err(Error(ec.message())
                   .context(fmt::format("creating lock folder {}",
                                        util::quoted(util::decode_utf8_lossy(
                                            util::path_to_utf8(file.parent_path()))))));
  }
  LockFile lock{request.kind, request.holder_id, request.branch, util::system_clock().now()};
  return store_lock_file(file, lock);
}

// What the warm path read into a free desk before the grant, and the
// repository lock it was read under.
struct Prefetched {
  async::MutexGuard<void> repo_guard;
  BranchFetch fetch;
};

// Step 7: lock file, branch, lease. `worktrees` is the branch listing the
// request was checked against, when it named a branch; `prefetched` what was
// read into this desk for it, under the lock still held.
async::awaitable<AcquireOutcome> grant(LeaseRequest request, PoolState& state, Desk& desk,
                                       const BranchMap* worktrees,
                                       std::optional<Prefetched> prefetched = std::nullopt) {
  const std::uint64_t n = desk.id;
  const fs::path lock_file = lock_file_path(state.pool_dir, n);
  Status st = write_lock(lock_file, request);
  if (st.ok() && request.branch && !request.branch->empty()) {
    // The checkout may write branch settings into the clone's shared config.
    std::optional<async::MutexGuard<void>> repo_guard;
    if (!prefetched) repo_guard.emplace(co_await lock_repository(state.canonical));
    BranchCheckoutOptions options{request.holder_id, worktrees,
                                  prefetched ? &prefetched->fetch : nullptr};
    st = co_await checkout_run_branch(desk.path, *request.branch, options);
  }
  if (!st.ok()) {
    log::warn(kPoolLogTarget, "checkout failed; queueing",
              {{"workdir", state.name()}, {"desk_id", n}, {"error", st.error()}});
    remove_lock_file(lock_file);
    std::string message = st.error().full();
    // A fetch from the recorded URL fails once the user moved origin while
    // a desk was leased: the failure says which URL was used and why.
    if (auto change = co_await origin_change_of(state.canonical)) {
      message += fmt::format(
          "; {}: a change made while a desk is leased is put back when that desk returns; make "
          "it again while no run is working and the pool takes it",
          *change);
    }
    co_return queued(std::move(request), AcquireQueued::Reason::Transient, std::move(message));
  }
  desk.leased = true;
  desk.holder = request.holder_id;
  AcquireGranted granted{WorktreeLease(desk.path, request.holder_id, n, state.self)};
  granted.lease.set_pool_notes(std::exchange(state.notes, {}));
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
    // git refuses what is not its worktree: that folder's files are not known
    // to be expendable.
    fs::path quarantine = pool_quarantine_dir(state.pool_dir);
    auto set_aside = [desk, quarantine]() -> Result<std::optional<fs::path>> {
      std::error_code ec;
      if (fs::symlink_status(desk, ec).type() == fs::file_type::not_found) {
        return std::optional<fs::path>{};
      }
      if (fs::is_empty(desk, ec) && !ec && fs::remove(desk, ec)) return std::optional<fs::path>{};
      TRY_ASSIGN(fs::path moved, move_to_quarantine(desk, quarantine));
      return std::optional<fs::path>{std::move(moved)};
    };
    auto moved = co_await async::spawn_blocking(set_aside);
    if (!moved.ok()) {
      log::error(kPoolLogTarget, "desk folder could not be removed or moved to quarantine",
                 {{"workdir", state.name()}, {"path", path_text(desk)}, {"error", moved.error()}});
    } else if (moved->has_value()) {
      log::warn(kPoolLogTarget, "desk folder git would not remove moved to quarantine",
                {{"workdir", state.name()},
                 {"path", path_text(desk)},
                 {"quarantine", path_text(**moved)}});
    }
  }
  auto pruned = co_await git_worktree_prune(state.canonical);
  (void)pruned;
}

async::awaitable<void> quarantine_desk(const PoolState& state, std::uint64_t n, fs::path desk) {
  fs::path quarantine = pool_quarantine_dir(state.pool_dir);
  auto move = [desk, quarantine] { return move_to_quarantine(desk, quarantine); };
  auto moved = co_await async::spawn_blocking(move);
  if (moved.ok()) {
    log::error(kPoolLogTarget, "desk is not a git worktree; moved to quarantine",
               {{"workdir", state.name()},
                {"desk_id", n},
                {"path", path_text(desk)},
                {"quarantine", path_text(*moved)}});
  } else {
    log::error(kPoolLogTarget, "desk is not a git worktree; left in place",
               {{"workdir", state.name()},
                {"desk_id", n},
                {"path", path_text(desk)},
                {"error", moved.error()}});
  }
  auto pruned = co_await git_worktree_prune(state.canonical);
  (void)pruned;
}

async::awaitable<AcquireOutcome> acquire_desk(LeaseRequest request, PoolState& state) {
  if (state.unhealthy_reason && !unhealthy_back_off_over(state)) {
    AcquireUnhealthy refused{state.name(), *state.unhealthy_reason};
    co_return refused;
  }
  // While no agent of the pool's works, what changed in the clone's
  // configuration since the last return is the user's.
  co_await take_user_configuration(state);
  // A desk set aside with work it could not keep is tried again first, once
  // its back-off is over: the branch it holds may be this one.
  co_await retry_set_aside_desks(state);
  std::optional<BranchMap> held;
  if (request.branch && !request.branch->empty()) {
    // A name git refuses stays refused: no retry.
    if (Status named = co_await check_work_branch(*request.branch); !named.ok()) {
      co_return AcquireFailed{named.error().full()};
    }
  }
  std::optional<Prefetched> prefetched;
  Desk* warm = nullptr;
  if (request.branch && !request.branch->empty()) {
    auto free_desk = std::find_if(state.desks.begin(), state.desks.end(),
                                  [](const Desk& d) { return !d.leased; });
    if (free_desk != state.desks.end()) warm = &*free_desk;
  }
  if (request.branch) {
    Result<BranchMap> listed = BranchMap{};
    if (warm) {
      // A desk is free: the branch listing, the fetch into that desk and its
      // local tip are read at once, under the repository lock the checkout
      // keeps, so nothing moves the refs between the reads and the checkout.
      prefetched.emplace(Prefetched{co_await lock_repository(state.canonical), {}});
      prefetched->fetch = co_await fetch_run_branch(warm->path, *request.branch, true);
      listed = *prefetched->fetch.worktrees;
    } else {
      listed = co_await worktree_branch_map(state.canonical);
    }
    if (!listed.ok()) {
      std::string message = listed.error().full();
      co_return queued(std::move(request), AcquireQueued::Reason::Transient, std::move(message));
    }
    if (auto it = listed->find(*request.branch); it != listed->end()) {
      // Only a desk's holder gives a branch back; the clone itself (or a
      // worktree of the user's) keeps it for as long as it likes.
      const fs::path listed_at = util::path_from_utf8(it->second);
      const fs::path at = same_file_or_path(listed_at);
      // git writes C:/… on Windows; the person reads the folder as Windows spells it.
      const std::string where = util::path_to_utf8(fs::path(listed_at).make_preferred());
      auto holding = std::find_if(state.desks.begin(), state.desks.end(), [&at](const Desk& d) {
        return same_file_or_path(d.path) == at;
      });
      const bool on_desk = holding != state.desks.end();
      if (on_desk && !holding->leased) {
        // No run holds that desk, so no return will give the branch back:
        // the desk is parked again and the request checked again.
        const std::uint64_t id = holding->id;
        auto checked = check_worktree_of(state.canonical, holding->path);
        Status freed = checked.ok() ? Status() : Status(checked.error());
        if (checked.ok()) freed = co_await free_desk_branch(*checked);
        if (!freed.ok()) {
          co_return AcquireFailed{fmt::format(
              "branch {} is checked out at {}, a desk no run holds, and could not be freed there: {}",
              util::quoted(*request.branch), util::quoted(where), freed.error().full())};
        }
        log::warn(kPoolLogTarget, "a free desk still held a branch; parked it again",
                  {{"workdir", state.name()}, {"desk_id", id}, {"branch", *request.branch}});
        co_return queued(std::move(request), AcquireQueued::Reason::Transient,
                         fmt::format("branch {} was still checked out at the free desk {}",
                                     util::quoted(*request.branch), util::quoted(where)));
      }
      if (!on_desk && set_aside_by_pool(state, at)) {
        co_return AcquireFailed{fmt::format(
            "branch {} is checked out at {}, a desk this pool set aside because it could not "
            "keep the uncommitted work there; keep or discard that work and check out another "
            "branch there to free it",
            util::quoted(*request.branch), util::quoted(where))};
      }
      if (!on_desk) {
        co_return AcquireFailed{fmt::format(
            "branch {} is checked out at {}, outside the pool's desks; check out another branch "
            "there to free it",
            util::quoted(*request.branch), util::quoted(where))};
      }
      co_return queued(std::move(request), AcquireQueued::Reason::BranchHeld);
    }
    held = std::move(listed).value();
  }
  const BranchMap* worktrees = held ? &*held : nullptr;
  if (warm) {
    co_return co_await grant(std::move(request), state, *warm, worktrees, std::move(prefetched));
  }
  for (auto& desk : state.desks) {
    if (!desk.leased) co_return co_await grant(std::move(request), state, desk, worktrees);
  }
  if (state.desks.size() >= state.config.pool_size) {
    co_return queued(std::move(request), AcquireQueued::Reason::AllBusy);
  }
  // A cause that fails every salvage (an attributes file, a full disk) would
  // otherwise grow the pool by one set-aside desk per run.
  if (auto bound = set_aside_bound_reached(state)) co_return AcquireFailed{std::move(*bound)};

  // A name taken by something that is no desk (a file, a link, a folder left
  // alone at start-up) is skipped rather than fought over.
  while (entry_exists(desk_path(state.pool_dir, state.next_desk_id))) ++state.next_desk_id;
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
      setup = co_await run_setup_command(path, *state.config.setup_command,
                                         setup_record_path(state.pool_dir, n));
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
  state.unhealthy_backoff = std::chrono::seconds{0};
  co_return co_await grant(std::move(request), state, state.desks.back(), worktrees);
}

}  // namespace korvel::workspace
