#include "chat/chat_persist.h"

#include <string>
#include <system_error>

#include "state/log_target.h"
#include "util/log.h"
#include "workspace/chat_worktree.h"
#include "workspace/pool.h"
#include "workspace/work_return.h"

namespace korvel::chat {
namespace {

constexpr std::string_view kPersistTarget = state::kSupervisorLogTarget;

async::awaitable<void> save_chat_worktree(const workspace::WorktreePool& pool,
                                          std::filesystem::path chat_worktree, util::Uuid runner_id,
                                          util::Uuid chat_session_id) {
  std::error_code ec;
  if (!std::filesystem::exists(chat_worktree, ec)) co_return;
  const workspace::ConfigPutBack put_back =
      workspace::pool_put_back(pool, chat_session_id, workspace::LockKind::Session);
  auto saved = co_await workspace::persist_chat_session(
      put_back, pool.canonical(), chat_worktree,
      workspace::chat_session_branch_name(runner_id, chat_session_id),
      std::string(workspace::kChatPersistMessage));
  if (!saved.ok()) {
    util::log::warn(
        kPersistTarget, "chat session persist failed",
        {{"chat_session_id", chat_session_id.to_string()}, {"error", saved.error().full()}});
    co_return;
  }
  const workspace::ReturnedWork& returned = *saved;
  if (!returned.salvage.ok()) {
    util::log::warn(kPersistTarget, "chat session persist failed",
                    {{"chat_session_id", chat_session_id.to_string()},
                     {"error", returned.salvage.error().full()}});
    co_return;
  }
  // The pushes' own outcomes: a push to the recorded URL moves no
  // remote-tracking ref, so nothing here reads one. A refused push was
  // logged by the save and left the commit local.
  if (returned.work && !returned.work->push_error) {
    util::log::info(
        kPersistTarget, "chat session changes committed and pushed",
        {{"chat_session_id", chat_session_id.to_string()}, {"branch", returned.work->branch}});
  }
  // Work committed before (by the agent, or by a save a killed daemon never
  // pushed) that this push brought to origin: the same line, as a run's
  // return says so of its own.
  for (const workspace::ReturnedWork::Brought& b : returned.brought) {
    if (returned.work && b.branch == returned.work->branch) continue;
    util::log::info(kPersistTarget, "chat session changes committed and pushed",
                    {{"chat_session_id", chat_session_id.to_string()},
                     {"branch", b.branch},
                     {"sha", b.sha}});
  }
}

}  // namespace

async::awaitable<void> persist_chat_worktree(const workspace::WorktreePool& pool,
                                             std::filesystem::path chat_worktree,
                                             util::Uuid runner_id, util::Uuid chat_session_id) {
  // Named first: g++ 12 destroys a temporary argument inside a co_await twice.
  auto saving = save_chat_worktree(pool, std::move(chat_worktree), runner_id, chat_session_id);
  co_await std::move(saving);
  // Also when the folder is gone or no longer the clone's worktree (an agent
  // may have removed its entry in the clone): the pool puts the
  // configuration back before it lets go of the session's hold.
  if (!co_await pool.release_chat_hold(chat_session_id)) {
    util::log::warn(kPersistTarget, "the chat's hold on the pool was kept",
                    {{"chat_session_id", chat_session_id.to_string()}});
  }
}

}  // namespace korvel::chat
