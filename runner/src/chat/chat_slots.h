// What a chat session keeps between its turns, owned by the session task and
// lent to each turn and warm-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agents/agent_bridge.h"
#include "chat/worktree_claim.h"
#include "util/async/runtime.h"

namespace korvel::chat {

struct ChatSlots {
  explicit ChatSlots(async::executor ex) : executor(std::move(ex)) {}
  ChatSlots(const ChatSlots&) = delete;
  ChatSlots& operator=(const ChatSlots&) = delete;
  // A session that did not stop its agent itself (its task was cancelled)
  // has it stopped by a task of its own, since nothing may be awaited here.
  ~ChatSlots();

  async::executor executor;
  std::optional<agent::AgentBridge> bridge;
  // The session's chat worktree (or the runner's working directory).
  std::optional<std::filesystem::path> workspace;
  // Numbers every chat_event of the session; never reset.
  std::uint64_t bridge_seq = 0;
  // Whether chat_started went out for the current bridge.
  bool chat_started = false;
  // The last turn's interrupt ended the bridge's process (every kind but
  // Codex): the next turn replaces the bridge even when the exit has not been
  // seen yet, rather than write to a process that is going away.
  bool bridge_interrupted = false;
  // The last turn's agent output ended before the turn did: the agent can
  // answer nothing more, though its exit may come later or not at all (a
  // process that closed its output and lives on). The next turn replaces the
  // bridge rather than wait for that exit or write to the agent.
  bool bridge_output_ended = false;
  // The agent's own conversation as last seen (Claude Code's session, Codex's
  // thread): a bridge spawned anew resumes it when the message names none,
  // so a cancel or a lost agent does not start the conversation over.
  std::optional<std::string> agent_conversation;
  // A conversation the agent said it no longer has: never resumed again.
  std::optional<std::string> rejected_conversation;
  // Whether agent_conversation is kept in the runner's folder too (a cloud
  // session's), so that a restarted daemon resumes it.
  bool keep_conversation = false;
  // Whether the session's turns are on record until the cloud has their
  // endings (a cloud session's), with what their agent leaves running.
  bool record_turns = false;
  // The session was closed (not stopped with the daemon, nor idle).
  bool closed = false;
  // The session's hold on its runner's chat workspace, from the first
  // preparation until the session has saved its work.
  std::optional<WorktreeClaim> claim;
};

}  // namespace korvel::chat
