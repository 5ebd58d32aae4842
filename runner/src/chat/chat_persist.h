// Saving a chat session's work when it ends, by the same return a run's desk
// goes through: the clone's configuration put back to the pool's record, then
// whatever the agent left uncommitted in the runner's chat worktree committed
// and pushed to the session's own branch on origin's recorded URL (never with
// force). A refused push keeps the commit locally. The outcome goes to the log
// only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>

#include "util/uuid.h"

namespace korvel::workspace {
class WorktreePool;
}

namespace korvel::chat {

// Does nothing when `chat_worktree` does not exist or is clean; refuses (with
// a warning) a folder that is no longer a worktree of the pool's clone. Then,
// in every case, lets go of the session's hold on the pool (which puts the
// clone's configuration back first).
boost::asio::awaitable<void> persist_chat_worktree(const workspace::WorktreePool& pool,
                                                   std::filesystem::path chat_worktree,
                                                   util::Uuid runner_id,
                                                   util::Uuid chat_session_id);

}  // namespace korvel::chat
