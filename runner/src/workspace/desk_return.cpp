#include "workspace/desk_return.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "util/async/async.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/text.h"
#include "workspace/agent_group.h"
#include "workspace/desk_acquire.h"
#include "workspace/desk_heal.h"
#include "workspace/git.h"
#include "workspace/layout.h"
#include "workspace/pending_put_back.h"
#include "workspace/pool_record.h"
#include "workspace/queue.h"
#include "workspace/setup_command.h"
#include "workspace/work_return.h"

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

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

void drop_desk(PoolState& state, std::uint64_t n) {
  std::erase_if(state.desks, [n](const Desk& d) { return d.id == n; });
}

}  // namespace

void note_set_aside(PoolState& state, std::uint64_t desk_id, const fs::path& path,
                    const Error& error) {
  const fs::path key = comparable_path(path);
  state.set_aside.insert(key);
  PoolState::SetAsideRetry& retry = state.set_aside_retry[key];
  retry.desk_id = desk_id;
  state.set_aside_error = error.full();
  retry.backoff = retry.backoff.count() == 0 ? kUnhealthyBackoffFirst
                                             : std::min(retry.backoff * 2, kUnhealthyBackoffMax);
  retry.retry_at = state.clock->now() + retry.backoff;
}

std::optional<std::string> set_aside_bound_reached(const PoolState& state) {
  if (state.set_aside_retry.size() < kSetAsideBound) return std::nullopt;
  std::string desks;
  for (const auto& [key, retry] : state.set_aside_retry) {
    desks += (desks.empty() ? "" : ", ") + util::quoted(path_text(key));
  }
  return fmt::format(
      "the pool has set aside {} desks whose uncommitted work could not be kept ({}) and makes "
      "no more; keep or discard that work (their salvage is tried again on a back-off). The "
      "last salvage failed: {}",
      state.set_aside_retry.size(), desks, state.set_aside_error);
}

async::awaitable<void> set_aside_desk(PoolState& state, std::uint64_t desk_id, const Error& why) {
  Desk* desk = state.find_desk(desk_id);
  if (!desk) co_return;
  fs::path path = desk->path;
  drop_desk(state, desk_id);
  note_set_aside(state, desk_id, path, why);
  auto checked = check_worktree_of(state.canonical, path);
  if (!checked.ok()) co_return;  // no git in a folder that is no longer ours
  // Its branch must not stay checked out there: every later run on that
  // branch would be refused. Detaching at the same commit leaves the index
  // and the working tree as they are.
  Status freed = co_await free_desk_branch(*checked);
  if (!freed.ok()) {
    log::error(kPoolLogTarget, "set-aside desk still holds its branch",
               {{"workdir", state.name()},
                {"desk_id", desk_id},
                {"path", path_text(path)},
                {"error", freed.error()}});
  }
}

namespace {

// The desk's lock file as the holder last wrote it; none when it cannot be read.
async::awaitable<std::optional<LockFile>> read_desk_lock(const PoolState& state, std::uint64_t n) {
  const fs::path file = lock_file_path(state.pool_dir, n);
  auto read_lock = [file]() -> std::optional<LockFile> {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto lock = read_lock_file(text);
    if (!lock.ok()) return std::nullopt;
    return std::move(lock).value();
  };
  co_return co_await async::spawn_blocking(read_lock);
}

// Keeps what the holder left: its uncommitted work when asked (salvage), and
// always a commit that only the detached head holds. An error means something
// may still be lost by cleaning.
async::awaitable<Status> keep_holders_work(PoolState& state, std::uint64_t n,
                                           const CheckedWorktree& path, util::Uuid holder_id,
                                           bool salvage) {
  if (salvage) {
    // The ending and the branch the run recorded in the lock file; an
    // aborted run without a branch when the holder went without one.
    const std::optional<LockFile> lock = co_await read_desk_lock(state, n);
    const std::string ending = lock && lock->ending ? *lock->ending : std::string("aborted");
    const std::optional<std::string> own = lock ? lock->branch : std::nullopt;
    SalvageTarget target = salvage_target(holder_id, ending + " run " + holder_id.to_string(), own);
    ConfigPutBack put_back = [&state, holder_id]() {
      return try_put_back_shared_config(state, holder_id, LockKind::Run);
    };
    // The holder's commits on its own branch, whose push the run's end could
    // not make, go with it: on origin before the next holder of the branch.
    ReturnedWork returned = co_await return_work(put_back, path, std::move(target));
    if (returned.work && returned.work->sha) {
      log::info(kPoolLogTarget, "salvaged WIP before recycle",
                {{"workdir", state.name()}, {"desk_id", n}, {"sha", *returned.work->sha}});
    }
    // Named first: g++ 12 destroys a braced temporary inside a co_await twice.
    const ReturnedFrom from{holder_id, path.path, own};
    co_await finish_return(state, n, path, from, returned);
    if (!returned.salvage.ok()) co_return returned.salvage;
  }
  auto kept = co_await keep_unreferenced_head(holder_id, path);
  if (!kept.ok()) co_return Err(std::move(kept).error());
  co_return ok_status();
}

// The holder's agent group as the desk's lock file records it, killed when
// it still runs: a holder that returned its desk without stopping its agent
// must not leave it writing (and taking git's locks) in the next holder's desk.
async::awaitable<void> stop_holders_agent(const PoolState& state, std::uint64_t n) {
  const fs::path file = lock_file_path(state.pool_dir, n);
  auto stop = [file] {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto lock = read_lock_file(text);
    if (!lock.ok() || !lock->agent_pgid || !lock->agent_start_ticks) return false;
    return stop_recorded_group(*lock->agent_pgid, *lock->agent_start_ticks);
  };
  if (co_await async::spawn_blocking(stop)) {
    log::warn(kPoolLogTarget, "returned desk's agent was still running; stopped",
              {{"workdir", state.name()}, {"desk_id", n}});
  }
}

// The git lock files the gone holder left: git refuses to salvage, clean or
// detach past them.
async::awaitable<void> remove_holders_locks(const PoolState& state, std::uint64_t n,
                                            const CheckedWorktree& desk,
                                            fs::file_time_type returned_at) {
  auto remove = [desk, returned_at] { return remove_stale_git_locks(desk, returned_at); };
  std::vector<fs::path> removed = co_await async::spawn_blocking(remove);
  if (removed.empty()) co_return;
  std::string names;
  for (const fs::path& p : removed) names += (names.empty() ? "" : ", ") + path_text(p);
  log::warn(kPoolLogTarget, "removed git lock files the returned desk's holder left",
            {{"workdir", state.name()}, {"desk_id", n}, {"files", names}});
}

// What the holder's agent wrote into the configuration: the clone's shared
// file and alternates back to what the pool recorded, the desk's own
// configuration and sparse patterns (the pool makes desks without them)
// removed. Before the salvage, so that none of it decides what the daemon's
// git does with the holder's work.
async::awaitable<void> put_back_configuration(PoolState& state, std::uint64_t n,
                                              util::Uuid holder_id, const CheckedWorktree* desk) {
  (void)co_await put_back_shared_config(state, holder_id, LockKind::Run);
  if (!desk) co_return;
  auto remove = [git_dir = desk->git_dir] { return remove_desk_config(git_dir); };
  const std::vector<fs::path> removed = co_await async::spawn_blocking(remove);
  for (const fs::path& file : removed) {
    log::warn(kPoolLogTarget, "removed configuration the returned desk's holder wrote",
              {{"workdir", state.name()},
               {"desk_id", n},
               {"holder", holder_id},
               {"file", path_text(file)}});
  }
}

}  // namespace

async::awaitable<Result<std::vector<std::string>>> try_put_back_shared_config(
    PoolState& state, util::Uuid holder_id, LockKind holder_kind) {
  if (!state.config_record) co_return std::vector<std::string>{};
  auto reverted =
      co_await revert_config(state.canonical, state.common_git_dir, *state.config_record);
  if (!reverted.ok()) {
    log::error(kPoolLogTarget, "the clone's configuration could not be put back",
               {{"workdir", state.name()}, {"holder", holder_id}, {"error", reverted.error()}});
    note_put_back_failed(state, holder_id, reverted.error().full());
    co_return Err(std::move(reverted).error());
  }
  note_put_back_done(state);
  for (const ConfigChange& change : *reverted) {
    log::warn(kPoolLogTarget, "put back a change to the clone's shared configuration",
              {{"workdir", state.name()}, {"holder", holder_id}, {"change", change.line}});
    // A nil holder: a pending put-back of a start, whose holder is unknown.
    const std::string made_while = holder_id.is_nil()
                                       ? std::string("an agent of the pool's may have worked")
                                       : holder_id.to_string() + " held a folder of the pool";
    note_configuration_change(
        state,
        fmt::format("put back a change to the clone's shared configuration made while {}: {}",
                    made_while, change.line));
  }
  const std::optional<util::Uuid> run =
      holder_kind == LockKind::Run ? std::optional<util::Uuid>(holder_id) : std::nullopt;
  record_config_changes(state, *reverted, ConfigChangeAction::PutBack, run);
  co_return change_lines(*reverted);
}

async::awaitable<std::vector<std::string>> put_back_shared_config(PoolState& state,
                                                                  util::Uuid holder_id,
                                                                  LockKind holder_kind) {
  auto put_back = co_await try_put_back_shared_config(state, holder_id, holder_kind);
  co_return put_back.ok() ? std::move(put_back).value() : std::vector<std::string>{};
}

async::awaitable<void> finish_return(const PoolState& state, std::uint64_t n,
                                     const CheckedWorktree& where, const ReturnedFrom& from,
                                     ReturnedWork& returned) {
  if (returned.salvage.ok()) {
    // A salvage branch an earlier push (the run's end's) could not push.
    const std::string salvage_branch = salvage_branch_name(from.holder);
    auto pushed = co_await push_branch(where, salvage_branch);
    if (!pushed.ok()) {
      log::warn(kPoolLogTarget,
                "the returned desk's salvage branch could not be pushed; kept locally",
                {{"workdir", state.name()}, {"desk_id", n}, {"error", pushed.error()}});
    } else {
      returned.note_push(salvage_branch, *pushed);
    }
  }
  if (state.report_return) co_await state.report_return(from, returned);
}

async::awaitable<void> recycle_desk(PoolState& state, std::uint64_t n, util::Uuid holder_id,
                                    bool salvage) {
  Desk* desk = state.find_desk(n);
  if (!desk) co_return;
  const fs::path path = desk->path;
  bool keep_lock_file = false;
  // Whatever git lock file is older than this was left by the holder's
  // agent, which is gone by now (stop_holders_agent).
  const fs::file_time_type returned_at = fs::file_time_type::clock::now();
  co_await stop_holders_agent(state, n);

  std::error_code ec;
  const bool present = fs::symlink_status(path, ec).type() != fs::file_type::not_found;
  Result<CheckedWorktree> checked = check_worktree_of(state.canonical, path);
  if (present && checked.ok()) co_await remove_holders_locks(state, n, *checked, returned_at);
  co_await put_back_configuration(state, n, holder_id, checked.ok() ? &*checked : nullptr);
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
    co_await set_aside_desk(state, n, kept.error());
    keep_lock_file = true;
  } else {
    // After the salvage: a rebase stopped at a conflict (or a merge, a
    // bisect) would otherwise be the next holder's, its commits taken for
    // that holder's work.
    std::vector<std::string> ended = co_await end_operations_in_progress(*checked);
    if (!ended.empty()) {
      log::warn(kPoolLogTarget, "returned desk had git operations in progress; ended",
                {{"workdir", state.name()}, {"desk_id", n}, {"operations", join_names(ended)}});
    }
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

namespace {

// One set-aside desk's salvage tried again; true when its work is kept and
// the desk is out of the set-aside list (back in service, or removed).
async::awaitable<bool> retry_set_aside(PoolState& state, fs::path key,
                                       PoolState::SetAsideRetry retry) {
  const std::uint64_t n = retry.desk_id;
  const fs::path path = desk_path(state.pool_dir, n);
  auto checked = check_worktree_of(state.canonical, path);
  if (!checked.ok() || comparable_path(path) != key) {
    // No longer the pool's worktree (moved by hand, quarantined): nothing
    // of the pool's is left to retry.
    state.set_aside_retry.erase(key);
    co_return false;
  }
  const std::optional<LockFile> lock = co_await read_desk_lock(state, n);
  const util::Uuid holder = lock ? lock->holder_id : util::Uuid{};
  Status kept = co_await keep_holders_work(state, n, *checked, holder, true);
  if (!kept.ok()) {
    note_set_aside(state, n, path, kept.error());
    log::error(kPoolLogTarget, "salvage of a set-aside desk failed again; its work stays there",
               {{"workdir", state.name()},
                {"desk_id", n},
                {"path", path_text(path)},
                {"retry_in_s", state.set_aside_retry[key].backoff.count()},
                {"error", kept.error()}});
    co_return false;
  }
  state.set_aside.erase(key);
  state.set_aside_retry.erase(key);
  Status cleaned =
      co_await scrub_and_park(*checked, state.config.clean_mode, state.config.keep_paths);
  if (cleaned.ok()) {
    state.desks.push_back(Desk{path, n, false, {}});
  } else {
    co_await remove_desk(state, path);
  }
  delete_lock_file(state, n);
  log::info(kPoolLogTarget, "set-aside desk's work kept on a later try; its branch is free",
            {{"workdir", state.name()}, {"desk_id", n}, {"in_service", cleaned.ok()}});
  co_return true;
}

}  // namespace

async::awaitable<void> retry_set_aside_desks(PoolState& state) {
  std::vector<std::pair<fs::path, PoolState::SetAsideRetry>> due;
  for (const auto& [key, retry] : state.set_aside_retry) {
    if (state.clock->now() >= retry.retry_at) due.emplace_back(key, retry);
  }
  for (auto& [key, retry] : due) (void)co_await retry_set_aside(state, key, retry);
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
