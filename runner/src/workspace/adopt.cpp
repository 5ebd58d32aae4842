#include "workspace/adopt.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "util/async/blocking.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/text.h"
#include "workspace/agent_group.h"
#include "workspace/desk_acquire.h"
#include "workspace/desk_heal.h"
#include "workspace/desk_return.h"
#include "workspace/git.h"
#include "workspace/setup_command.h"
#include "workspace/work_return.h"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;
namespace log = util::log;

// The desk number of a name "<prefix><n><suffix>", plain decimal only.
std::optional<std::uint64_t> numbered_name(const fs::path& entry, std::string_view prefix,
                                           std::string_view suffix) {
  std::string name = util::path_to_utf8(entry.filename());
  if (name.size() < prefix.size() + suffix.size()) return std::nullopt;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  std::string_view digits(name);
  digits = digits.substr(prefix.size(), digits.size() - prefix.size() - suffix.size());
  return parse_desk_number(digits);
}

std::optional<std::string> read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

}  // namespace

std::map<std::uint64_t, LockFile> reap_lock_files(const fs::path& locks_dir) {
  std::map<std::uint64_t, LockFile> leases;
  std::error_code ec;
  fs::directory_iterator it(locks_dir, ec);
  // An error partway through ends the listing; what was seen counts.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto n = numbered_name(it->path(), "wt-", ".lock.json");
    if (!n) continue;
    if (auto text = read_whole(it->path())) {
      auto lock = read_lock_file(*text);
      if (lock.ok()) leases[*n] = std::move(lock).value();
    }
    std::error_code rm;
    fs::remove(it->path(), rm);
  }
  return leases;
}

std::vector<std::uint64_t> list_desk_folders(const fs::path& pool_dir) {
  std::vector<std::uint64_t> numbers;
  std::error_code ec;
  fs::directory_iterator it(pool_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto n = numbered_name(it->path(), "wt-", "");
    if (!n) continue;
    // A symbolic link is not followed: whatever it points at is not ours.
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != fs::file_type::directory || type_ec) continue;
    numbers.push_back(*n);
  }
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
}

namespace {

// Ends every setup command a killed daemon left recorded; the desks whose
// setup never finished.
std::set<std::uint64_t> stop_cut_short_setups(const fs::path& locks_dir) {
  std::set<std::uint64_t> desks;
  std::error_code ec;
  fs::directory_iterator it(locks_dir, ec);
  std::vector<std::pair<std::uint64_t, fs::path>> records;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (auto n = numbered_name(it->path(), "wt-", ".setup.json")) {
      records.emplace_back(*n, it->path());
    }
  }
  for (const auto& [n, record] : records) {
    if (stop_recorded_setup(record)) desks.insert(n);
  }
  return desks;
}

}  // namespace

async::awaitable<void> build_worktree_pool(PoolState& state) {
  // A setup command a killed daemon left running would go on writing into its
  // desk while the desk is adopted: its group goes first, and the desk, whose
  // setup never finished, is made afresh when next needed.
  const fs::path setup_locks = state.pool_dir / "locks";
  auto stop_setups = [setup_locks] { return stop_cut_short_setups(setup_locks); };
  const std::set<std::uint64_t> cut_short = co_await async::spawn_blocking(stop_setups);
  // Only worktrees that the canonical clone itself lists are desks; a folder
  // that merely looks like one (a checkout of another clone) is not ours to
  // salvage, clean or push.
  std::vector<std::string> list_args{"worktree", "list", "--porcelain"};
  auto listed = co_await run_git(state.canonical, std::move(list_args));
  if (!listed.ok()) {
    log::warn(kPoolLogTarget, "cannot list the canonical clone's worktrees; desks left as they are",
              {{"workdir", state.name()}, {"error", listed.error()}});
    fs::path pool_dir = state.pool_dir;
    auto list = [pool_dir] { return list_desk_folders(pool_dir); };
    // Named first: g++ 12 mishandles an await in a range-for's range.
    const std::vector<std::uint64_t> found = co_await async::spawn_blocking(list);
    for (std::uint64_t n : found) {
      state.next_desk_id = std::max(state.next_desk_id, n + 1);
    }
    co_return;
  }
  std::set<fs::path> worktrees;
  for (const auto& p : parse_worktree_paths(*listed)) {
    worktrees.insert(comparable_path(util::path_from_utf8(p)));
  }

  fs::path locks_dir = state.pool_dir / "locks";
  auto reap = [locks_dir] { return reap_lock_files(locks_dir); };
  std::map<std::uint64_t, LockFile> leases = co_await async::spawn_blocking(reap);
  fs::path pool_dir = state.pool_dir;
  auto list = [pool_dir] { return list_desk_folders(pool_dir); };
  std::vector<std::uint64_t> numbers = co_await async::spawn_blocking(list);

  for (std::uint64_t n : numbers) {
    fs::path path = desk_path(state.pool_dir, n);
    auto lease = leases.find(n);
    std::string label;
    util::Uuid holder;
    if (lease != leases.end()) {
      holder = lease->second.holder_id;
      label = "crash-reaped run " + holder.to_string();
      // The lost run's agent (and whatever it started) must not go on
      // writing into the desk while it is salvaged, nor outlive its daemon.
      if (lease->second.agent_pgid && lease->second.agent_start_ticks) {
        std::int64_t pgid = *lease->second.agent_pgid;
        std::uint64_t started = *lease->second.agent_start_ticks;
        auto stop = [pgid, started] { return stop_recorded_agent_group(pgid, started); };
        (void)co_await async::spawn_blocking(stop);
      }
    } else {
      // A holder of its own: a detached desk is salvaged onto a branch that no
      // other desk adopted without a lock file shares.
      holder = util::Uuid::new_v4();
      label = "desk adopted at startup";
    }
    state.next_desk_id = std::max(state.next_desk_id, n + 1);
    if (cut_short.count(n) != 0) {
      log::warn(kPoolLogTarget, "desk's setup command was cut short by the daemon's end; removed",
                {{"workdir", state.name()}, {"desk_id", n}, {"path", path_text(path)}});
      co_await remove_desk(state, path);
      continue;
    }
    if (!is_git_checkout(path)) {
      // No ".git" link (an agent removed it, or a crash inside `git worktree
      // add`): git run there would act on whatever repository encloses it.
      co_await quarantine_desk(state, n, path);
      continue;
    }
    Result<CheckedWorktree> checked = check_worktree_of(state.canonical, path);
    if (!checked.ok() && worktrees.count(comparable_path(path)) != 0) {
      // The clone lists it, but its git folder no longer leads to the clone
      // (a rewritten "commondir"): git run there would work in another
      // repository. Set aside with its files, as a desk without ".git" is.
      log::warn(kPoolLogTarget, "adopted desk is not a worktree of the clone",
                {{"workdir", state.name()}, {"desk_id", n}, {"error", checked.error()}});
      co_await quarantine_desk(state, n, path);
      continue;
    }
    if (!checked.ok() || worktrees.count(comparable_path(path)) == 0) {
      log::warn(kPoolLogTarget, "desk folder is not a worktree of the canonical clone; left alone",
                {{"workdir", state.name()}, {"desk_id", n}, {"path", path_text(path)}});
      continue;
    }
    const CheckedWorktree& desk = *checked;
    // No git of this daemon has run in the desk yet, and its holder's agent
    // is stopped: every git lock file there is a dead process's.
    const auto started_at = fs::file_time_type::clock::now();
    auto remove = [desk, started_at] { return remove_stale_git_locks(desk, started_at); };
    if (!(co_await async::spawn_blocking(remove)).empty()) {
      log::warn(kPoolLogTarget, "removed git lock files a lost holder left in an adopted desk",
                {{"workdir", state.name()}, {"desk_id", n}});
    }
    // The lost run's own branch, from its lock file, is the only one of the
    // desk's branches the salvage may push.
    std::optional<std::string> own;
    if (lease != leases.end()) own = lease->second.branch;
    ConfigPutBack put_back = [&state, holder]() {
      return try_put_back_shared_config(state, holder, LockKind::Run);
    };
    ReturnedWork returned =
        co_await return_work(put_back, desk, salvage_target(holder, std::move(label), own));
    // The lost run's history says where its work is now.
    const ReturnedFrom from{holder, desk.path, own};
    co_await finish_return(state, n, desk, from, returned);
    Status kept = returned.salvage;
    if (kept.ok()) {
      auto head = co_await keep_unreferenced_head(holder, desk);
      if (!head.ok()) kept = Status(head.error());
    }

    if (!kept.ok()) {
      // Cleaning would lose the work that could not be kept.
      log::error(kPoolLogTarget, "adopted desk salvage failed; desk set aside with its work",
                 {{"workdir", state.name()},
                  {"desk_id", n},
                  {"path", util::path_to_utf8(path)},
                  {"error", kept.error()}});
      note_set_aside(state, n, path, kept.error());
      Status freed = co_await free_desk_branch(desk);
      if (!freed.ok()) {
        log::error(kPoolLogTarget, "set-aside desk still holds its branch",
                   {{"workdir", state.name()},
                    {"desk_id", n},
                    {"path", path_text(path)},
                    {"error", freed.error()}});
      }
      if (lease != leases.end()) {
        // Keeps the holder for the next start-up's attempt.
        auto stored = store_lock_file(lock_file_path(state.pool_dir, n), lease->second);
        (void)stored;
      }
      continue;
    }

    std::vector<std::string> ended = co_await end_operations_in_progress(desk);
    if (!ended.empty()) {
      log::warn(kPoolLogTarget, "adopted desk had git operations in progress; ended",
                {{"workdir", state.name()}, {"desk_id", n}, {"count", ended.size()}});
    }
    auto cleaned = co_await clean_worktree(desk, state.config.clean_mode, state.config.keep_paths);
    auto parked = co_await git_detach_head(desk);
    if (cleaned.ok() && parked.ok()) {
      Desk adopted{path, n, false, {}};
      state.desks.push_back(std::move(adopted));
      continue;
    }
    const Error& error = !cleaned.ok() ? cleaned.error() : parked.error();
    log::warn(kPoolLogTarget, "adopted desk failed clean/park; removing",
              {{"workdir", state.name()}, {"desk_id", n}, {"error", error}});
    co_await remove_desk(state, path);
  }
}

}  // namespace korvel::workspace
