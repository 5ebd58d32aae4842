// One runner's pooled chat worktree is used by one chat session at a time: a
// new session (the runner loop starts it while the one it replaced may still
// stop its agent and commit) waits for the previous one to let go before it
// prepares the folder or starts an agent there.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "util/async/clock.h"
#include "util/async/mutex.h"
#include "util/result.h"
#include "util/uuid.h"

namespace korvel::chat {

// How long a session waits for the previous session of its runner.
inline constexpr std::chrono::seconds kClaimWait{60};

// Holds the runner's chat workspace until destroyed.
class WorktreeClaim {
 public:
  WorktreeClaim(std::shared_ptr<async::Mutex<void>> lock, async::MutexGuard<void> guard)
      : lock_(std::move(lock)), guard_(std::move(guard)) {}

 private:
  std::shared_ptr<async::Mutex<void>> lock_;  // outlives the guard (declared first)
  async::MutexGuard<void> guard_;
};

// Waits at most `limit` for the runner's chat workspace. Error: "the chat
// workspace of this runner is still in use by an earlier chat session".
async::awaitable<Result<WorktreeClaim>> claim_chat_workspace(util::Uuid runner_id,
                                                             async::Duration limit = kClaimWait);

}  // namespace korvel::chat
