// A chat session's hold on its pool. The runner's chat worktree is no desk,
// but an agent works there and shares the clone's configuration with the
// desks and the user. Before the worktree is handed to a session, the daemon
// writes the hold into the pool's locks folder, in the form of a desk's lock
// file (kind "session"); the owner keeps it in memory too, so a hold the
// agent deletes still counts while the daemon runs. The hold goes only once
// the clone's configuration has been put back after the session's agent
// stopped. While any hold exists, as while any desk is leased, a change to
// the clone's configuration may be the agent's: it is put back at the next
// return and never taken as the user's. A hold a killed daemon left counts
// at the next start as a left desk lock file does.
#pragma once

#include <filesystem>
#include <string>

#include "util/async/waker.h"
#include "util/result.h"
#include "util/uuid.h"

namespace korvel::workspace {

struct PoolState;

// <pool>/locks/chat-<session>.lock.json
std::filesystem::path chat_hold_path(const std::filesystem::path& pool_dir,
                                     const util::Uuid& session_id);

// Written whole and atomically, and durable before it returns: the agent
// starts only after it.
Status store_chat_hold(const std::filesystem::path& pool_dir, const util::Uuid& session_id,
                       const std::string& session_branch);

// Whether the locks folder holds a chat hold; a folder that cannot be listed
// counts as holding one.
bool chat_holds_on_disk(const std::filesystem::path& pool_dir);

// Removes every chat hold file; start-up, once what the holds protected was
// put back (no agent of the last daemon's is left).
void clear_chat_holds(const std::filesystem::path& pool_dir);

// Owner task: the session holds the pool from now on.
void note_chat_hold(PoolState& state, const util::Uuid& session_id);

// Owner task, at the session's release (its agent stopped, its work
// returned): the clone's configuration is put back, and only when that
// succeeded is the hold dropped (memory and file). False when it was kept.
async::awaitable<bool> release_chat_hold(PoolState& state, util::Uuid session_id);

}  // namespace korvel::workspace
