// The one handle through which runs and chat turns drive an agent of any
// kind: spawn, turn start, the event stream, approval decisions, interrupt,
// shutdown and the process accessors. Each kind's wire work is its adapter's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agents/claude_code/bridge.h"
#include "agents/codex/bridge.h"
#include "agents/core/agent_event.h"
#include "agents/core/output_text.h"
#include "agents/cursor_agent/bridge.h"
#include "agents/grok/bridge.h"
#include "agents/muse_code/bridge.h"
#include "agents/openclaw/bridge.h"
#include "cloud/protocol_types.h"
#include "config/runner_config.h"
#include "util/result.h"

namespace korvel::agent {

// In the order of config::AgentKind.
using AgentBridge =
    std::variant<codex::CodexAppServer, claude_code::ClaudeBridge, cursor_agent::CursorAgentBridge,
                 openclaw::OpenClawBridge, grok::GrokBridge, muse_code::MuseCodeBridge>;

// The running turn of a bridge; always of the bridge's kind.
using AgentTurnCursor =
    std::variant<codex::CodexTurnState, claude_code::ClaudeTurn, cursor_agent::CursorAgentTurn,
                 openclaw::OpenClawTurn, grok::GrokTurn, muse_code::MuseCodeTurn>;

config::AgentKind agent_bridge_kind(const AgentBridge& bridge);

// The conversation a turn belongs to: Codex names its thread, the other kinds
// their session.
std::string agent_turn_thread_id(const AgentTurnCursor& cursor);

// Creates the bridge of the runner's agent kind. The long-lived kinds start
// their process here; the per-turn kinds start nothing. `model`: the given
// one, else the kind section's default. The resume id reaches Codex (its
// thread, resumed at the first thread start), Claude Code and the per-turn
// kinds; Grok starts afresh. Errors: the launch's ("spawning … subprocess").
boost::asio::awaitable<Result<AgentBridge>> spawn_agent_process(
    std::optional<std::string> model, const config::RunnerConfig& runner,
    const std::filesystem::path& workspace, std::optional<std::string> resume_id);

// The kind's turn start; its errors as the adapter gives them.
boost::asio::awaitable<Result<AgentTurnCursor>> start_agent_turn(
    AgentBridge& bridge, const AgentTurn& turn, const std::filesystem::path& workspace);

// The next non-empty batch (Codex may give an empty one), or nothing once
// the agent's output has ended. A cursor of another kind is a programming
// error: "agent bridge and cursor variants mismatched" is logged and the
// process aborts.
boost::asio::awaitable<std::optional<AgentEventBatch>> next_agent_event(AgentBridge& bridge,
                                                                        AgentTurnCursor& cursor);

// Why the agent's output ended early, once its end was seen (next_agent_event
// gave nothing): the reader gave up on it, at a reply line over the bound or
// at a read error; the turn is then ended, and its failure says this instead
// of "agent stdout closed". Taken once; empty after a plain end.
std::string take_agent_output_end(AgentBridge& bridge);

// Codex forwards the decision; every other kind refuses it with its text.
boost::asio::awaitable<Status> send_approval_decision(AgentBridge& bridge,
                                                      std::string_view approval_id,
                                                      cloud::ApprovalDecision decision);

// Codex: "turn/interrupt"; the others: Kill to the (turn) process. Then, for
// every kind, what the turn started and still runs is ended, bounded, before
// it returns: Codex keeps a command it was told to run going in a background
// terminal after the interrupt, and a killed agent's helpers in sessions of
// their own outlive it. A caller that reports the cancel afterwards reports
// it once nothing of the turn runs. The agent process of a kind that keeps it
// (Codex) and what it started before the turn stay.
boost::asio::awaitable<Status> agent_turn_control(AgentBridge& bridge);

// How long a killed agent's exit (which comes once what it left running has
// been ended) is waited for; the ending after it has the leftovers' bounds.
inline constexpr std::chrono::seconds kInterruptedTurnBound{10};

// Stops the agent (grace, then Kill) and releases the bridge. Never fails.
boost::asio::awaitable<void> shutdown_agent(AgentBridge bridge,
                                            std::chrono::steady_clock::duration grace);

// The process id (when a process runs or ran) and a new receiver of its exit
// cell at the bridge's own position. A per-turn bridge before its first turn
// has no pid and an exit cell that never fills.
ProcessView agent_process_handles(const AgentBridge& bridge);
// Whether the bridge can take no further turn: its process has exited. An
// OpenClaw bridge with a named acpx session is judged by the session, which
// outlives each turn's acpx.
bool agent_process_exited(const AgentBridge& bridge);
// Whether an interrupt of the turn ends the bridge's agent: every kind's but
// Codex's (whose turn is interrupted inside its server) and an OpenClaw
// named session's (whose prompt is cancelled inside acpx's session).
bool agent_interrupt_ends_bridge(const AgentBridge& bridge);

// Whether the bridge's start failed because its agent has no conversation of
// the resume id it was given (Claude Code's "No conversation found"). Codex
// starts a new thread by itself then; the per-turn kinds name their session
// to the agent on each turn.
bool agent_resume_unknown(const AgentBridge& bridge);

// Makes a chat session's bridge: an OpenClaw bridge's acpx session is named
// after the chat, so a restarted daemon finds it, and outlives the bridge
// until close_conversation_at_shutdown. Nothing for the other kinds.
void bind_chat_session(AgentBridge& bridge, const util::Uuid& chat_session_id);
// The chat is closed: the bridge's shutdown closes its conversation too.
void close_conversation_at_shutdown(AgentBridge& bridge);

// What the bridge leaves running between its turns (AgentLeftovers).
std::optional<AgentLeftovers> agent_leftovers(const AgentBridge& bridge);

// Ends what an earlier daemon's bridge of the runner's kind left (`left`),
// and closes its conversation when `close_conversation`. Never fails.
boost::asio::awaitable<void> end_agent_leftovers(const config::RunnerConfig& runner,
                                                 const AgentLeftovers& left,
                                                 bool close_conversation);

// Closes a chat's conversation where no bridge holds it (the chat is closed
// with no agent running); `workspace` is where its turns ran.
boost::asio::awaitable<void> close_chat_conversation(const config::RunnerConfig& runner,
                                                     const util::Uuid& chat_session_id,
                                                     const std::filesystem::path& workspace);

// The agent session id the bridge knows (Claude Code and the per-turn
// kinds); nothing for Codex and Grok.
std::optional<std::string> agent_session_id(const AgentBridge& bridge);

// The bridge's standard-error tail, for failure reports.
SharedStderrTail agent_stderr_tail(const AgentBridge& bridge);

}  // namespace korvel::agent
