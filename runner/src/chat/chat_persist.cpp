#include "chat/chat_persist.h"

#include <string>
#include <system_error>
#include <vector>

#include "state/log_target.h"
#include "util/log.h"
#include "util/text.h"
#include "workspace/chat_worktree.h"
#include "workspace/git.h"

namespace korvel::chat {
namespace {

constexpr std::string_view kPersistTarget = state::kSupervisorLogTarget;

// Whether origin's copy of the current branch is the checkout's HEAD, as a
// push that went through leaves it.
async::awaitable<bool> head_is_on_origin(workspace::CheckedWorktree dir) {
  auto branch = co_await workspace::git_current_branch(dir);
  if (!branch.ok() || !branch->has_value()) co_return false;
  std::vector<std::string> head_args{"rev-parse", "HEAD"};
  auto head = co_await workspace::run_git(dir, std::move(head_args));
  std::vector<std::string> remote_args{"rev-parse", "--verify", "-q",
                                       "refs/remotes/origin/" + **branch};
  auto remote = co_await workspace::run_git(dir, std::move(remote_args));
  co_return head.ok() && remote.ok() && util::trim(*head) == util::trim(*remote);
}

}  // namespace

async::awaitable<void> persist_chat_worktree(std::filesystem::path canonical,
                                             std::filesystem::path chat_worktree,
                                             util::Uuid chat_session_id) {
  std::error_code ec;
  if (!std::filesystem::exists(chat_worktree, ec)) co_return;
  auto saved = co_await workspace::persist_chat_session(
      canonical, chat_worktree, std::string(workspace::kChatPersistMessage));
  if (!saved.ok()) {
    util::log::warn(
        kPersistTarget, "chat session persist failed",
        {{"chat_session_id", chat_session_id.to_string()}, {"error", saved.error().full()}});
    co_return;
  }
  if (!*saved) co_return;  // nothing to save
  // A refused push was logged by the save and left the commit local.
  auto checked = workspace::check_worktree_of(canonical, chat_worktree);
  if (!checked.ok()) co_return;
  // Named first: g++ 12 misorders an await inside `&&`.
  const bool pushed = co_await head_is_on_origin(*checked);
  if (pushed) {
    util::log::info(kPersistTarget, "chat session changes committed and pushed",
                    {{"chat_session_id", chat_session_id.to_string()}});
  }
}

}  // namespace korvel::chat
