#include "chat/worktree_claim.h"

#include <map>
#include <mutex>

#include "util/async/timeout.h"

namespace korvel::chat {
namespace {

// Runner id → its lock. Entries stay for the process's life: one small
// record per runner that ever chatted.
std::shared_ptr<async::Mutex<void>> runner_lock(const util::Uuid& runner_id) {
  static std::mutex m;
  static std::map<util::Uuid, std::shared_ptr<async::Mutex<void>>> locks;
  std::lock_guard hold(m);
  auto& slot = locks[runner_id];
  if (!slot) slot = std::make_shared<async::Mutex<void>>();
  return slot;
}

}  // namespace

async::awaitable<Result<WorktreeClaim>> claim_chat_workspace(util::Uuid runner_id,
                                                             async::Duration limit) {
  std::shared_ptr<async::Mutex<void>> lock = runner_lock(runner_id);
  auto locking = lock->lock();
  auto got = co_await async::with_timeout(std::move(locking), limit);
  if (!got) {
    co_return Err(
        Error("the chat workspace of this runner is still in use by an earlier chat "
              "session"));
  }
  co_return WorktreeClaim(std::move(lock), std::move(*got));
}

}  // namespace korvel::chat
