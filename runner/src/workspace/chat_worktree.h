// The dedicated chat worktree of a pooled runner: one git worktree of the work
// directory's canonical clone, outside the pool's desks, reused by every chat
// session of the runner, each session on a branch of its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/async/waker.h"
#include "util/result.h"
#include "util/uuid.h"
#include "workspace/work_return.h"

namespace korvel::workspace {

// Label of the salvage commit of a leftover that an earlier session left behind.
inline constexpr std::string_view kChatLeftoverLabel = "previous chat session (recovered)";
// The commit message the chat session task passes to persist_chat_session.
inline constexpr std::string_view kChatPersistMessage =
    "chat(korvel): persist chat session changes";
// Where a session's changes go when the chat worktree's head is detached.
inline constexpr std::string_view kChatRecoveredBranch = "korvel/chat-recovered";

// `runner_dir` joined with "chat-worktree".
std::filesystem::path chat_worktree_root(const std::filesystem::path& runner_dir);

// The log line of a chat session's push that failed.
inline constexpr std::string_view kChatPushFailed = "chat session push failed; commit kept locally";

// "chat/<runner id>/": every chat session branch of the runner.
std::string chat_session_branch_prefix(const util::Uuid& runner_id);
// "chat/<runner id>/<chat session id>".
std::string chat_session_branch_name(const util::Uuid& runner_id, const util::Uuid& session_id);

// Keeps an existing checkout at `chat_path` as it is; replaces a folder there
// that is not a checkout; otherwise adds a worktree of `canonical` at
// `chat_path`, detached at the canonical clone's current commit.
async::awaitable<Status> prepare_chat_worktree(std::filesystem::path canonical,
                                               std::filesystem::path chat_path);

// Salvages what an earlier session left uncommitted, fetches origin and puts
// the chat worktree on the session's branch: origin's copy of the branch when it
// was pushed before, else origin's default branch (or the best local base).
async::awaitable<Status> start_chat_session_branch(std::filesystem::path canonical,
                                                   std::filesystem::path chat_path,
                                                   util::Uuid runner_id, util::Uuid session_id);

// A chat session's end, through the return a run's desk goes through
// (return_work): the clone's configuration put back, then every change of the
// chat worktree committed with `message` on the session's branch (on the
// recovery branch when the head is detached or names another branch) and
// pushed to origin's recorded URL with the session's own commits. A failed
// push is logged and keeps the commit; the outcome says whether each push
// went through. An error, and no git command, when `chat_path` is no longer
// a worktree of `canonical`.
async::awaitable<Result<ReturnedWork>> persist_chat_session(const ConfigPutBack& put_back,
                                                            std::filesystem::path canonical,
                                                            std::filesystem::path chat_path,
                                                            std::string session_branch,
                                                            std::string message);

// When the runner itself goes: what the chat worktree holds uncommitted is
// salvaged into a ref of `canonical`, then the worktree is removed (forced)
// and pruned; failures are dropped. When no ref could keep the work, or the
// folder is no checkout, it is moved into `quarantine` when given (left in
// place otherwise). Does nothing when `chat_path` does not exist.
async::awaitable<void> remove_chat_worktree(
    std::filesystem::path canonical, std::filesystem::path chat_path,
    std::optional<std::filesystem::path> quarantine = std::nullopt);

}  // namespace korvel::workspace
