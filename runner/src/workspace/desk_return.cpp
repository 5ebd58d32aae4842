#include "workspace/desk_return.h"

#include <algorithm>
#include <system_error>

#include "util/log.h"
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

Error not_a_worktree(const fs::path& path) {
  return Error::format("desk {} is not a git worktree",
                       util::quoted(util::decode_utf8_lossy(path.string())));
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
  // Detaching at the same commit leaves the index and the working tree as they are.
  auto detached = co_await git_detach_head(path);
  (void)detached;
}

async::awaitable<void> recycle_desk(PoolState& state, std::uint64_t n, util::Uuid holder_id,
                                    bool salvage) {
  Desk* desk = state.find_desk(n);
  if (!desk) co_return;
  const fs::path path = desk->path;
  bool keep_lock_file = false;

  std::optional<Error> salvage_error;
  std::optional<Error> unusable;
  if (!is_git_checkout(path)) {
    // Deleted by hand, or its ".git" link is gone: git run there would act on
    // whatever repository encloses the folder, so none is run.
    unusable = not_a_worktree(path);
  } else if (salvage) {
    std::string label = "aborted run " + holder_id.to_string();
    auto salvaged = co_await salvage_worktree(holder_id, path, std::move(label));
    if (!salvaged.ok()) {
      salvage_error = std::move(salvaged).error();
    } else if (salvaged->has_value()) {
      log::info(kPoolLogTarget, "salvaged WIP before recycle",
                {{"workdir", state.name()}, {"sha", **salvaged}});
    }
  }

  if (salvage_error) {
    // Cleaning now would throw away the work the salvage could not commit.
    log::error(kPoolLogTarget, "salvage failed; desk set aside with its uncommitted work",
               {{"workdir", state.name()},
                {"desk_id", n},
                {"path", path.string()},
                {"error", *salvage_error}});
    co_await set_aside_desk(state, n);
    keep_lock_file = true;
  } else {
    Status cleaned = unusable ? Status(*unusable) : Status();
    Status parked;
    if (!unusable) {
      cleaned = co_await clean_worktree(path, state.config.clean_mode, state.config.keep_paths);
      parked = co_await git_detach_head(path);
    }
    if (!cleaned.ok() || !parked.ok()) {
      const Error& error = !cleaned.ok() ? cleaned.error() : parked.error();
      log::warn(kPoolLogTarget, "clean/park failed; reclaiming desk",
                {{"workdir", state.name()}, {"desk_id", n}, {"error", error}});
      co_await remove_desk(state, path);
      drop_desk(state, n);
    } else {
      if (state.config.clean_mode == config::CleanMode::Full && has_setup_command(state)) {
        auto setup = co_await run_setup_command(path, *state.config.setup_command);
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
