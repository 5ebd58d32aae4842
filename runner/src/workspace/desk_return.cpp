#include "workspace/desk_return.h"

#include <algorithm>
#include <system_error>

#include "util/log.h"
#include "util/path_text.h"
#include "util/text.h"
#include "workspace/desk_acquire.h"
#include "workspace/git.h"
#include "workspace/layout.h"
#include "workspace/queue.h"
#include "workspace/setup_command.h"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;
namespace log = util::log;

void delete_lock_file(const PoolState& state, std::uint64_t n) {
  remove_lock_file(lock_file_path(state.pool_dir, n));
}

Error missing_desk(const fs::path& path) {
  return Error::format("desk {} is missing",
                       util::quoted(util::decode_utf8_lossy(util::path_to_utf8(path))));
}

void drop_desk(PoolState& state, std::uint64_t n) {
  std::erase_if(state.desks, [n](const Desk& d) { return d.id == n; });
}

}  // namespace

async::awaitable<void> set_aside_desk(PoolState& state, std::uint64_t desk_id) {
  Desk* desk = state.find_desk(desk_id);
  if (!desk) co_return;
  fs::path path = desk->path;
  drop_desk(state, desk_id);
  auto checked = check_worktree_of(state.canonical, path);
  if (!checked.ok()) co_return;  // no git in a folder that is no longer ours
  // Detaching at the same commit leaves the index and the working tree as they are.
  auto detached = co_await git_detach_head(*checked);
  (void)detached;
}

namespace {

// Keeps what the holder left: its uncommitted work when asked (salvage), and
// always a commit that only the detached head holds. An error means something
// may still be lost by cleaning.
async::awaitable<Status> keep_holders_work(PoolState& state, std::uint64_t n,
                                           const CheckedWorktree& path, util::Uuid holder_id,
                                           bool salvage) {
  if (salvage) {
    std::string label = "aborted run " + holder_id.to_string();
    auto salvaged = co_await salvage_worktree(holder_id, path, std::move(label));
    if (!salvaged.ok()) co_return Err(std::move(salvaged).error());
    if (salvaged->has_value()) {
      log::info(kPoolLogTarget, "salvaged WIP before recycle",
                {{"workdir", state.name()}, {"desk_id", n}, {"sha", **salvaged}});
    }
  }
  auto kept = co_await keep_unreferenced_head(holder_id, path);
  if (!kept.ok()) co_return Err(std::move(kept).error());
  co_return ok_status();
}

}  // namespace

async::awaitable<void> recycle_desk(PoolState& state, std::uint64_t n, util::Uuid holder_id,
                                    bool salvage) {
  Desk* desk = state.find_desk(n);
  if (!desk) co_return;
  const fs::path path = desk->path;
  bool keep_lock_file = false;

  std::error_code ec;
  const bool present = fs::symlink_status(path, ec).type() != fs::file_type::not_found;
  Result<CheckedWorktree> checked = check_worktree_of(state.canonical, path);
  if (present && !checked.ok()) {
    // Its ".git" link is gone (an agent ran `rm .git`) or names another
    // repository: git run there would act on whatever repository encloses the
    // folder or is named, and the files may be the holder's only copy.
    log::warn(kPoolLogTarget, "returned desk is not a worktree of the clone",
              {{"workdir", state.name()}, {"desk_id", n}, {"error", checked.error()}});
    co_await quarantine_desk(state, n, path);
    drop_desk(state, n);
  } else if (!present) {
    // Deleted by hand: nothing left to keep; git forgets the worktree.
    log::warn(kPoolLogTarget, "clean/park failed; reclaiming desk",
              {{"workdir", state.name()}, {"desk_id", n}, {"error", missing_desk(path)}});
    co_await remove_desk(state, path);
    drop_desk(state, n);
  } else if (Status kept = co_await keep_holders_work(state, n, *checked, holder_id, salvage);
             !kept.ok()) {
    // Cleaning now would throw away the work that could not be kept.
    log::error(kPoolLogTarget, "salvage failed; desk set aside with its uncommitted work",
               {{"workdir", state.name()},
                {"desk_id", n},
                {"path", util::path_to_utf8(path)},
                {"error", kept.error()}});
    co_await set_aside_desk(state, n);
    keep_lock_file = true;
  } else {
    Status cleaned =
        co_await scrub_and_park(*checked, state.config.clean_mode, state.config.keep_paths);
    if (!cleaned.ok()) {
      const Error& error = cleaned.error();
      log::warn(kPoolLogTarget, "clean/park failed; reclaiming desk",
                {{"workdir", state.name()}, {"desk_id", n}, {"error", error}});
      co_await remove_desk(state, path);
      drop_desk(state, n);
    } else {
      if (state.config.clean_mode == config::CleanMode::Full && has_setup_command(state)) {
        auto setup = co_await run_setup_command(path, *state.config.setup_command,
                                                setup_record_path(state.pool_dir, n));
        if (!setup.ok()) {
          log::warn(kPoolLogTarget, "post-full-clean setup failed",
                    {{"workdir", state.name()}, {"error", setup.error()}});
        }
      }
      if (Desk* again = state.find_desk(n)) again->leased = false;
    }
  }

  if (!keep_lock_file) delete_lock_file(state, n);
  co_await trim_surplus_desks(state);
  co_await serve_waiters(state);
}

async::awaitable<void> trim_surplus_desks(PoolState& state) {
  while (state.desks.size() > state.config.pool_size) {
    auto it = std::find_if(state.desks.begin(), state.desks.end(),
                           [](const Desk& d) { return !d.leased; });
    if (it == state.desks.end()) break;
    Desk surplus = *it;
    state.desks.erase(it);
    co_await remove_desk(state, surplus.path);
    delete_lock_file(state, surplus.id);
  }
}

}  // namespace korvel::workspace
