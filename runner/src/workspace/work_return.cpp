#include "workspace/work_return.h"

#include "util/async/blocking.h"
#include "util/log.h"
#include "workspace/config_record.h"
#include "workspace/pool.h"

namespace korvel::workspace {

namespace log = util::log;

ConfigPutBack pool_put_back(const WorktreePool& pool, util::Uuid holder, LockKind holder_kind) {
  return [pool, holder, holder_kind]() -> async::awaitable<Result<std::vector<std::string>>> {
    co_return co_await pool.put_back_config(holder, holder_kind);
  };
}

awaitable<ReturnedWork> return_work(const ConfigPutBack& put_back, CheckedWorktree where,
                                    SalvageTarget target) {
  ReturnedWork out;
  auto put = co_await put_back();
  if (!put.ok()) {
    // Nothing is staged, committed or pushed under files an agent may have
    // written: the work stays in the folder until the put-back lands. A
    // folder that holds nothing at all (no change, no untracked or ignored
    // file, whatever the exclude file says) has nothing to keep.
    std::vector<std::string> args{"status", "--porcelain", "--ignored", "-uall"};
    auto status = co_await run_git(where, std::move(args));
    if (!status.ok() || !status->empty()) {
      out.salvage = Err(std::move(put).error().context(
          "the clone's shared files could not be put back to the pool's record; the work stays "
          "in the folder"));
    }
    co_return out;
  }
  out.put_back = std::move(put).value();
  // The folder's own configuration (config.worktree once an agent turned
  // extensions.worktreeConfig on, sparse patterns): the pool makes its
  // folders without them.
  auto remove = [git_dir = where.git_dir] { return remove_desk_config(git_dir); };
  out.removed_config = co_await async::spawn_blocking(remove);
  for (const std::filesystem::path& file : out.removed_config) {
    log::warn(kGitLogTarget, "removed configuration the holder's agent wrote in its worktree",
              {{"holder", target.holder}, {"file", path_text(file)}});
  }
  const std::optional<std::string> own = target.own_branch;
  auto salvaged = co_await salvage_work(where, std::move(target));
  if (!salvaged.ok()) {
    out.salvage = Status(salvaged.error());
  } else {
    out.work = std::move(salvaged).value();
  }
  const bool on_own = out.work && own && out.work->branch == *own;
  if (own && !on_own && out.salvage.ok()) {
    auto pushed = co_await push_branch(where, *own);
    if (pushed.ok()) {
      out.note_push(*own, *pushed);
    } else {
      log::warn(kGitLogTarget, "the holder's branch could not be pushed; its commits kept locally",
                {{"branch", *own}, {"error", pushed.error()}});
      out.branch_push_error = std::move(pushed).error();
    }
  }
  co_return out;
}

void ReturnedWork::note_push(const std::string& branch, const BranchPush& push) {
  if (push.brought && push.sha) brought.push_back({branch, *push.sha});
}

std::string put_back_note(const std::vector<std::string>& put_back) {
  std::string out;
  for (const std::string& change : put_back) {
    out += (out.empty() ? "; put back the clone's configuration: " : "; ") + change;
  }
  return out;
}

}  // namespace korvel::workspace
