// The handle of a work directory's worktree pool. Copies share one pool; any
// task may use them. Every change of the pool happens on its owner task
// (owner.h); the handle only sends requests and reads the published snapshot.
//
//   WorktreePool pool = co_await start_worktree_pool(workdir, data_dir / "worktrees");
//   LeaseRequest req{.branch = "feature", .holder_id = run_id};
//   LeaseResult r = co_await pool.lease(std::move(req));
//   if (!r.ok()) return Err(r.error().to_error());
//   WorktreeLease lease = r.take();   // work in lease.path(); dropping it returns the desk
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/async/waker.h"
#include "util/async/watch.h"
#include "util/result.h"
#include "workspace/lease.h"
#include "workspace/pool_request.h"
#include "workspace/pool_snapshot.h"

namespace korvel::workspace {

class WorktreePool {
 public:
  WorktreePool(PoolSender requests, async::WatchReceiver<PoolSnapshot> published,
               std::string workdir_name, std::filesystem::path canonical,
               std::filesystem::path pool_dir);

  const std::string& workdir_name() const { return *name_; }
  const std::filesystem::path& canonical() const { return *canonical_; }
  // The pool's own folder (its desks and its locks folder).
  const std::filesystem::path& pool_dir() const { return *pool_dir_; }

  // A desk, or why not. While the request waits in the queue its `positions`
  // channel receives its place whenever that changes. A caller that stops
  // waiting leaves its request queued until cancel() or the next serving of the
  // queue drops it.
  async::awaitable<LeaseResult> lease(LeaseRequest request) const;
  // Takes the holder's queued request out of the queue; it fails with Cancelled.
  void cancel(const util::Uuid& holder_id) const;
  // Makes an unhealthy pool healthy again and serves its queue.
  void clear_unhealthy() const;
  // Puts the clone's shared configuration back to the pool's record, as a
  // desk's return does (the owner does it, and logs each change); one line
  // per change. Nothing once the owner is gone. Callers go through
  // return_work (work_return.h).
  // An error when it could not be put back (it is pending then), or the
  // owner is gone.
  async::awaitable<Result<std::vector<std::string>>> put_back_config(util::Uuid holder_id,
                                                                     LockKind holder_kind) const;

  // A chat session's hold on the pool (chat_hold.h), before the runner's
  // chat worktree is handed to it: the hold file is written (durably) here,
  // without waiting for the owner, and the owner is told. An error when the
  // file could not be written: the worktree must not be handed out then.
  async::awaitable<Status> hold_for_chat(util::Uuid session_id, std::string session_branch) const;
  // Once the session's agent has stopped and its work was returned: the
  // owner puts the clone's configuration back and drops the hold. Waits for
  // the owner, so that a hold the session takes again later is not the one
  // this removes. False when the hold was kept (or the owner is gone).
  async::awaitable<bool> release_chat_hold(util::Uuid session_id) const;

  // The pool as the owner last published it, without waiting on the owner (a
  // setup command may keep it busy for many minutes). None once the owner is gone.
  std::optional<PoolSnapshot> current_snapshot() const;
  async::awaitable<std::optional<PoolSnapshot>> query_pool_snapshot() const;
  // Wakes on every change the owner publishes.
  async::WatchReceiver<PoolSnapshot> subscribe() const { return published_; }
  // The snapshot computed by the owner itself, after every request sent before
  // it has been handled. Waits for a busy owner.
  async::awaitable<std::optional<PoolSnapshot>> query_owner_snapshot() const;

 private:
  PoolSender requests_;
  async::WatchReceiver<PoolSnapshot> published_;
  std::shared_ptr<const std::string> name_;
  std::shared_ptr<const std::filesystem::path> canonical_;
  std::shared_ptr<const std::filesystem::path> pool_dir_;
};

}  // namespace korvel::workspace
