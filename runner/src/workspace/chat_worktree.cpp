#include "workspace/chat_worktree.h"

#include <system_error>
#include <vector>

#include "util/async/blocking.h"
#include "util/async/co_try.h"
#include "util/log.h"
#include "util/text.h"
#include "workspace/git.h"
#include "workspace/quarantine.h"
#include "workspace/run_branch.h"
#include "workspace/work_return.h"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;
namespace log = util::log;

// The branch origin's default head names, else the canonical clone's current
// branch, else "main".
async::awaitable<std::string> chat_base_branch(fs::path canonical) {
  std::vector<std::string> args{"symbolic-ref", "--quiet", "--short", "refs/remotes/origin/HEAD"};
  auto head = co_await run_git(canonical, std::move(args));
  if (head.ok() && head->size() > 7 && head->starts_with("origin/")) co_return head->substr(7);
  auto current = co_await git_current_branch(canonical);
  if (current.ok() && current->has_value()) co_return std::move(**current);
  co_return std::string("main");
}

// The first of the session's pushed branch, origin's base, the local base that
// exists in `chat_path`; HEAD when none does.
async::awaitable<std::string> chat_start_point(CheckedWorktree chat_path,
                                               std::string session_branch, std::string base) {
  std::vector<std::string> candidates{"origin/" + session_branch, "origin/" + base, base};
  for (auto& ref : candidates) {
    if (co_await git_ref_exists(chat_path, ref)) co_return std::move(ref);
  }
  co_return std::string("HEAD");
}

// The local session branch exists and origin's copy is missing or does not
// hold its tip (the local branch is ahead or diverged).
async::awaitable<bool> resumes_local_branch(CheckedWorktree chat_path, std::string session_branch) {
  const std::string local = "refs/heads/" + session_branch;
  if (!co_await git_ref_exists(chat_path, local)) co_return false;
  const std::string remote = "refs/remotes/origin/" + session_branch;
  if (!co_await git_ref_exists(chat_path, remote)) co_return true;
  std::vector<std::string> args{"merge-base", "--is-ancestor", local, remote};
  co_return !(co_await run_git(chat_path, std::move(args))).ok();
}

// What stands at the chat path and is not a worktree of the canonical clone (a
// plain folder, a link, another repository) goes aside with its files; an
// empty folder is removed.
Status clear_chat_path(const fs::path& chat_path) {
  std::error_code ec;
  if (fs::symlink_status(chat_path, ec).type() == fs::file_type::directory &&
      fs::is_empty(chat_path, ec) && !ec && fs::remove(chat_path, ec)) {
    return ok_status();
  }
  fs::path name = chat_path.filename();
  name += ".quarantine";
  const fs::path quarantine = chat_path.parent_path() / name;
  auto moved = move_to_quarantine(chat_path, quarantine);
  if (!moved.ok()) return Err(std::move(moved).error());
  log::warn(kGitLogTarget,
            "chat worktree is not a worktree of the canonical clone; moved to quarantine",
            {{"path", path_text(chat_path)}, {"quarantine", path_text(*moved)}});
  return ok_status();
}

async::awaitable<Status> switch_to_session_branch(fs::path canonical, fs::path chat_folder,
                                                  util::Uuid runner_id, util::Uuid session_id,
                                                  std::string session_branch) {
  CO_TRY(validate_work_branch(session_branch));
  CO_TRY_ASSIGN(const CheckedWorktree chat_path, check_worktree_of(canonical, chat_folder));
  std::string base = co_await chat_base_branch(canonical);

  // An earlier session's leftovers go to that session's branch only when the
  // head is still on a session branch of this runner's.
  SalvageTarget leftovers = salvage_target(session_id, std::string(kChatLeftoverLabel));
  leftovers.own_prefix = chat_session_branch_prefix(runner_id);
  auto salvaged = co_await salvage_worktree(chat_path, std::move(leftovers));
  if (!salvaged.ok()) {
    log::warn(kGitLogTarget, "chat session: salvage of leftover state failed",
              {{"error", salvaged.error()}});
  }

  {
    std::vector<std::string> args{"fetch", "origin"};
    auto fetched = co_await run_git(chat_path, std::move(args));
    (void)fetched;  // an unreachable origin still leaves the local bases
  }

  // A commit that only the detached head holds would be lost by the checkout.
  auto kept = co_await keep_unreferenced_head(session_id, chat_path);
  if (!kept.ok()) {
    co_return Err(std::move(kept).error().context("keeping the chat worktree's detached head"));
  }

  // A session branch with local commits that origin lacks (a persist whose
  // push failed) resumes as it is; a reset to origin's copy would drop them.
  if (co_await resumes_local_branch(chat_path, session_branch)) {
    std::vector<std::string> args{"checkout", session_branch};
    auto checked_out = co_await run_git(chat_path, std::move(args));
    if (!checked_out.ok()) {
      co_return Err(
          std::move(checked_out).error().context(fmt::format("git checkout {}", session_branch)));
    }
    co_return ok_status();
  }

  std::string start = co_await chat_start_point(chat_path, session_branch, base);
  // --no-track: a start point on origin would otherwise make git write the
  // branch's upstream into the configuration file every worktree of the
  // clone shares, racing the pool's commands on its lock.
  std::vector<std::string> args{"checkout", "--no-track", "-B", session_branch, start};
  auto checked_out = co_await run_git(chat_path, std::move(args));
  if (!checked_out.ok()) {
    co_return Err(std::move(checked_out)
                      .error()
                      .context(fmt::format("git checkout -B {} {}", session_branch, start)));
  }
  co_return ok_status();
}

// Says where the removal's salvage commit lies, for whoever looks for it
// once the folder has gone.
async::awaitable<void> log_kept_work(CheckedWorktree chat_path, std::string commit) {
  auto refs = co_await refs_containing(chat_path, commit);
  std::string names;
  if (refs.ok()) {
    for (const std::string& r : *refs) names += (names.empty() ? "" : " ") + r;
  }
  log::warn(kGitLogTarget, "uncommitted work of the removed runner's chat worktree kept",
            {{"commit", commit}, {"refs", names}, {"path", path_text(chat_path.path)}});
}

}  // namespace

fs::path chat_worktree_root(const fs::path& runner_dir) { return runner_dir / "chat-worktree"; }

std::string chat_session_branch_prefix(const util::Uuid& runner_id) {
  return "chat/" + runner_id.to_string() + "/";
}

std::string chat_session_branch_name(const util::Uuid& runner_id, const util::Uuid& session_id) {
  return chat_session_branch_prefix(runner_id) + session_id.to_string();
}

async::awaitable<Status> prepare_chat_worktree(fs::path canonical, fs::path chat_path) {
  std::error_code ec;
  if (fs::symlink_status(chat_path, ec).type() != fs::file_type::not_found) {
    if (check_worktree_of(canonical, chat_path).ok()) co_return ok_status();
    // A removal cut short, an agent's `rm .git`, or something put there by
    // hand: its files may be someone's only copy.
    CO_TRY(clear_chat_path(chat_path));
  }
  {
    auto pruned = co_await git_worktree_prune(canonical);
    (void)pruned;
  }
  if (chat_path.has_parent_path()) {
    fs::create_directories(chat_path.parent_path(), ec);
    if (ec) {
      co_return Err(Error(ec.message())
                        .context(fmt::format("creating chat worktree parent {}",
                                             util::quoted(path_text(chat_path.parent_path())))));
    }
  }
  auto added = co_await git_worktree_add(canonical, chat_path);
  if (!added.ok()) {
    co_return Err(std::move(added).error().context(
        fmt::format("creating chat worktree at {}", util::quoted(path_text(chat_path)))));
  }
  co_return ok_status();
}

async::awaitable<Status> start_chat_session_branch(fs::path canonical, fs::path chat_path,
                                                   util::Uuid runner_id, util::Uuid session_id) {
  std::string session_branch = chat_session_branch_name(runner_id, session_id);
  auto r = co_await switch_to_session_branch(std::move(canonical), std::move(chat_path), runner_id,
                                             session_id, session_branch);
  if (!r.ok()) {
    co_return Err(std::move(r).error().context(
        fmt::format("starting chat session branch {}", session_branch)));
  }
  co_return ok_status();
}

async::awaitable<Result<ReturnedWork>> persist_chat_session(const ConfigPutBack& put_back,
                                                            fs::path canonical,
                                                            fs::path chat_folder,
                                                            std::string session_branch,
                                                            std::string message) {
  // What an agent left at the chat path is committed nowhere unless it is
  // still the clone's worktree.
  CO_TRY_ASSIGN(const CheckedWorktree chat_path, check_worktree_of(canonical, chat_folder));
  SalvageTarget target;
  target.own_branch = std::move(session_branch);
  target.fallback = std::string(kChatRecoveredBranch);
  target.message = std::move(message);
  target.push_failed = kChatPushFailed;
  co_return co_await return_work(put_back, chat_path, std::move(target));
}

async::awaitable<void> remove_chat_worktree(fs::path canonical, fs::path chat_path,
                                            std::optional<fs::path> quarantine) {
  std::error_code ec;
  if (!fs::exists(chat_path, ec)) co_return;
  bool kept = false;
  if (auto checked = check_worktree_of(canonical, chat_path); checked.ok()) {
    // The forced removal discards what is not committed; the branches it
    // leaves in the canonical clone keep what is.
    util::Uuid holder = util::Uuid::new_v4();
    auto salvaged = co_await salvage_worktree(
        *checked, salvage_target(holder, "removed runner's chat worktree"));
    Status saved = salvaged.ok() ? Status() : Status(salvaged.error());
    if (saved.ok()) {
      auto head = co_await keep_unreferenced_head(holder, *checked);
      if (!head.ok()) saved = Status(head.error());
    }
    kept = saved.ok();
    if (kept && *salvaged) co_await log_kept_work(*checked, **salvaged);
    if (!kept && !quarantine) {
      log::error(kGitLogTarget, "chat worktree work could not be kept; worktree left in place",
                 {{"path", path_text(chat_path)}, {"error", saved.error()}});
      co_return;
    }
  }
  if (!kept && quarantine) {
    // No ref holds the folder's work (or it is no checkout at all): it is
    // moved aside whole, out of the folder its caller deletes.
    auto move = [chat_path, dir = *quarantine] { return move_to_quarantine(chat_path, dir); };
    auto moved = co_await async::spawn_blocking(move);
    if (!moved.ok()) {
      log::error(kGitLogTarget, "chat worktree could not be moved to quarantine",
                 {{"path", path_text(chat_path)}, {"error", moved.error()}});
      co_return;
    }
    log::warn(kGitLogTarget, "removed runner's chat worktree moved to quarantine",
              {{"path", path_text(chat_path)}, {"quarantine", path_text(*moved)}});
    auto pruned = co_await git_worktree_prune(canonical);
    (void)pruned;
    co_return;
  }
  auto removed = co_await git_worktree_remove(canonical, chat_path, true);
  (void)removed;
  auto pruned = co_await git_worktree_prune(canonical);
  (void)pruned;
}

}  // namespace korvel::workspace
