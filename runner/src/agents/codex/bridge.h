// What the runner says to the Codex app server: the handshake, one thread per
// process, turn start, approval answers, turn interrupt and shutdown; and the
// event pump of a Codex bridge.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "agents/codex/app_server.h"
#include "agents/codex/turn_state.h"
#include "agents/core/agent_event.h"
#include "agents/core/shutdown.h"
#include "cloud/protocol_types.h"
#include "util/result.h"

namespace korvel::codex {

inline constexpr std::string_view kBridgeTarget = "korvel::codex::bridge";

// Runs the handshake once per process and starts the thread once per
// process; later calls return the stored thread id without sending anything.
// With a resume_thread_id it first tries "thread/resume" on it; when that
// fails it starts a new thread, and the next turn's first batch says so
// (a "korvel/threadResumeFailed" notification with the reason).
// Errors: the write's, codex_await_response's, "thread/start missing threadId".
boost::asio::awaitable<Result<std::string>> codex_start_thread(CodexAppServer& server,
                                                               const std::filesystem::path& cwd);

// Starts one turn (thread first) and returns its fresh state. First reads
// what the previous turn left (up to its own turn/completed, interrupting it
// when it does not end), then awaits the turn/start answer for the turn's id;
// does not wait for the turn to progress. An empty per-turn model counts as
// none. Errors: codex_start_thread's, the write's, codex_await_response's.
boost::asio::awaitable<Result<CodexTurnState>> start_codex_bridge(const std::filesystem::path& cwd,
                                                                  CodexAppServer& server,
                                                                  const agent::AgentTurn& turn);

// The next batch of the turn's events (possibly empty: a frame that maps to
// nothing, or one of another turn), or nothing once the app server's output
// has ended. An approval request is kept for its decision.
boost::asio::awaitable<std::optional<agent::AgentEventBatch>> codex_next_events(
    CodexAppServer& server, CodexTurnState& state);

// Answers the server's approval request behind `approval_id` with its
// decision (a JSON-RPC response to that request's id). Errors: "codex has no
// pending approval request <id>", the write's.
boost::asio::awaitable<Status> codex_send_approval_decision(CodexAppServer& server,
                                                            std::string_view approval_id,
                                                            cloud::ApprovalDecision decision);

// "turn/interrupt" for the open turn (thread and turn id), its answer awaited
// for kInterruptTimeout; the answer's error is returned ("codex rpc error
// <code>: <message>"). Nothing is sent when no turn is open, or when the
// turn is seen to end before its turn/started came. Before its turn/started
// (the server refuses an interrupt until then) it reads ahead for it, up to
// kTurnRunningTimeout, keeping what it reads for the event pump.
boost::asio::awaitable<Status> codex_turn_interrupt(CodexAppServer& server);

// Closes stdin, asks the process to end, waits `grace` for its exit, then
// kills it and waits kLongWaitAfterKill for the exit. Never fails.
const agent::ShutdownProfile& codex_shutdown_profile();
boost::asio::awaitable<void> shutdown_codex(CodexAppServer& server,
                                            std::chrono::steady_clock::duration grace);

}  // namespace korvel::codex
