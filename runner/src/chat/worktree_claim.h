// One runner's pooled chat worktree is used by one chat session at a time. A
// session claims it before it prepares the folder or starts an agent there,
// and keeps it between its turns; when another session of the runner asks for
// it, an idle holder saves its work and lets go (its next turn claims the
// folder again), while a holder in the middle of a turn keeps it until the
// turn has ended.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "util/async/clock.h"
#include "util/async/mutex.h"
#include "util/async/notify.h"
#include "util/result.h"
#include "util/uuid.h"

namespace korvel::chat {

// How long a session waits for the runner's chat workspace.
inline constexpr std::chrono::seconds kClaimWait{60};

struct RunnerClaims;

// Holds the runner's chat workspace until destroyed.
class WorktreeClaim {
 public:
  WorktreeClaim(std::shared_ptr<RunnerClaims> runner, async::MutexGuard<void> guard);
  WorktreeClaim(WorktreeClaim&&) noexcept = default;
  WorktreeClaim& operator=(WorktreeClaim&&) = delete;
  ~WorktreeClaim();

  // Whether another session waits for the workspace now.
  bool wanted() const;
  // Hears the next session that starts to wait (listen, then check wanted()).
  async::NotifyListener listen_wanted() const;

 private:
  std::shared_ptr<RunnerClaims> runner_;  // outlives the guard (declared first)
  async::MutexGuard<void> guard_;
};

// Waits at most `limit` for the runner's chat workspace, for `session`.
// Error: "the chat workspace of this runner is still held by chat session
// <id>, whose turn or save did not end in time".
async::awaitable<Result<WorktreeClaim>> claim_chat_workspace(util::Uuid runner_id,
                                                             util::Uuid session,
                                                             async::Duration limit = kClaimWait);

}  // namespace korvel::chat
