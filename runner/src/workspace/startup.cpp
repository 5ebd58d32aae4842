#include "workspace/startup.h"

#include <boost/asio/this_coro.hpp>
#include <system_error>

#include "util/async/blocking.h"
#include "util/async/channel.h"
#include "util/async/runtime.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/text.h"
#include "workspace/adopt.h"
#include "workspace/git.h"
#include "workspace/owner.h"
#include "workspace/pool_record.h"
#include "workspace/queue.h"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;
namespace log = util::log;

// Steps that, failing, leave the pool unhealthy without touching anything on disk.
Status prepare_folders(const fs::path& pool_dir, const fs::path& canonical) {
  std::error_code ec;
  fs::create_directories(pool_dir, ec);
  if (ec) {
    return Err(
        Error(ec.message())
            .context(fmt::format("creating pool folder {}", util::quoted(path_text(pool_dir)))));
  }
  fs::path locks = pool_dir / "locks";
  fs::create_directories(locks, ec);
  if (ec) {
    return Err(
        Error(ec.message())
            .context(fmt::format("creating locks folder {}", util::quoted(path_text(locks)))));
  }
  if (!is_git_checkout(canonical)) {
    return Err(
        Error::format("canonical clone {} is not a git repo (provision it before adding runners)",
                      util::quoted(path_text(canonical))));
  }
  return ok_status();
}

}  // namespace

fs::path pool_folder(const config::WorkdirConfig& workdir, const fs::path& worktrees_root) {
  if (workdir.worktrees_dir) return *workdir.worktrees_dir;
  return worktrees_root / util::path_from_utf8(workdir.name);
}

async::awaitable<WorktreePool> start_worktree_pool(config::WorkdirConfig workdir,
                                                   fs::path worktrees_root, async::Clock& clock,
                                                   ReturnReport report,
                                                   ProcessesAlive processes_alive) {
  auto [tx, rx] = async::unbounded_channel<PoolRequest>();
  // Named first: g++ 12 destroys a braced temporary inside a coroutine twice.
  PoolSnapshot initial;
  auto [published_tx, published_rx] = async::watch<PoolSnapshot>(std::move(initial));

  PoolState state;
  state.pool_dir = pool_folder(workdir, worktrees_root);
  state.canonical = workdir.path;
  state.config = std::move(workdir);
  state.self = tx;
  state.clock = &clock;
  state.executor = co_await boost::asio::this_coro::executor;
  state.published = published_tx;
  state.report_return = std::move(report);
  state.processes_alive = std::move(processes_alive);

  WorktreePool handle(tx, published_rx, state.config.name, state.canonical, state.pool_dir);

  auto prepare = [pool_dir = state.pool_dir, canonical = state.canonical] {
    return prepare_folders(pool_dir, canonical);
  };
  Status prepared = co_await async::spawn_blocking(prepare);
  if (prepared.ok()) {
    std::vector<std::string> gc{"config", "gc.auto", "0"};
    auto gc_off = co_await run_git(state.canonical, std::move(gc));
    (void)gc_off;
    // Before any desk is adopted (its salvage pushes) or handed out: where
    // the daemon's pushes and fetches go, and what every return puts back.
    prepared = co_await settle_pool_record(state);
  }
  if (prepared.ok()) {
    auto pruned = co_await git_worktree_prune(state.canonical);
    (void)pruned;
    co_await build_worktree_pool(state);
    auto branch = co_await git_current_branch(state.canonical);
    if (branch.ok() && branch->has_value()) {
      log::info(kPoolLogTarget,
                "canonical clone has this branch checked out; runs pinning it will wait — "
                "`git checkout --detach` there to release it",
                {{"workdir", state.name()}, {"branch", **branch}});
    }
  } else {
    mark_unhealthy(state, "pool init failed: " + prepared.error().full());
  }

  publish_snapshot(state);
  async::executor ex = state.executor;
  async::spawn(ex, run_pool_owner(std::move(state), std::move(rx)));
  co_return handle;
}

}  // namespace korvel::workspace
