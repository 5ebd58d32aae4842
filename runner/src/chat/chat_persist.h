// Saving a chat session's work when it ends: whatever the agent left
// uncommitted in the runner's chat worktree is committed and pushed to the
// session's own branch on origin (never with force). A refused push keeps the
// commit locally. The outcome goes to the log only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>

#include "util/uuid.h"

namespace korvel::chat {

// Does nothing when `chat_worktree` does not exist or is clean; refuses (with
// a warning) a folder that is no longer a worktree of the clone `canonical`.
boost::asio::awaitable<void> persist_chat_worktree(std::filesystem::path canonical,
                                                   std::filesystem::path chat_worktree,
                                                   util::Uuid chat_session_id);

}  // namespace korvel::chat
