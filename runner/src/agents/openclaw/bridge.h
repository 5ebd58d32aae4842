// The OpenClaw bridge: one `acpx … openclaw exec` process per turn, whose
// NDJSON output of the ACP conversation becomes the turn's agent events.
// Nothing is written to acpx; it answers OpenClaw's permission requests itself
// (all approved when the runner's policy allows everything, else all refused).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/core/acp_message.h"
#include "agents/core/acp_turn.h"
#include "agents/core/agent_leftovers.h"
#include "agents/core/agent_event.h"
#include "agents/core/agent_process.h"
#include "cloud/protocol_types.h"
#include "config/agent_sections.h"
#include "util/async/channel.h"
#include "util/async/clock.h"
#include "util/result.h"
#include "util/uuid.h"

namespace korvel::openclaw {

inline constexpr std::string_view kBridgeTarget = "korvel::openclaw::bridge";
// How long a turn start waits for acpx to name the session (or end the turn).
inline constexpr std::chrono::seconds kSessionFrameTimeout{30};
// How long `acpx … sessions ensure` may take.
inline constexpr std::chrono::seconds kEnsureSessionTimeout{30};
inline constexpr std::chrono::seconds kCancelTimeout{10};
// How long the turn's acpx may take to end once its prompt was cancelled.
inline constexpr std::chrono::seconds kCancelledExitTimeout{10};
// How long a turn start waits for the previous turn's acpx to exit.
inline constexpr std::chrono::seconds kPreviousTurnExitTimeout{5};

struct OpenClawTurn : agent::AcpTurn {};

struct OpenClawBridge {
  std::string binary;
  // Frames taken while the latest turn start waited for its session frame.
  std::deque<agent::AcpMessage> backlog;
  std::optional<std::string> model;       // never empty
  std::optional<std::string> session_id;  // never empty
  // The latest turn's process and its frame queue; absent before the first turn.
  std::optional<agent::ProcessHandles> turn_process;
  async::Receiver<agent::AcpMessage> frames;
  // One exit cell for the bridge; each turn's wait task writes into it.
  agent::ExitSender exit_sender;
  agent::ExitReceiver exit;
  agent::SharedStderrTail stderr_tail;
  bool approve_all = true;
  // The acpx session that carries the chat's memory from turn to turn, made
  // once with `sessions ensure --name` and prompted with `prompt -s`. An acpx
  // without named sessions (the ensure fails) gets one-shot `exec` turns.
  std::string acpx_session_name;
  enum class NamedSessions {
    kUntried,
    kReady,
    kUnsupported
  } named_sessions = NamedSessions::kUntried;
  std::optional<std::filesystem::path> last_cwd;  // the latest turn's, for cancel
  // Carried by every acpx command of the bridge but a one-shot turn (which
  // has a lineage of its own). The named session's queue owner and agent,
  // which acpx starts in sessions of their own, serve every turn of the
  // bridge: they are ended with the bridge, not with each turn's acpx.
  std::string lineage;
  // A run's session ends with its bridge. A chat's outlives it (a daemon's
  // stop, an idle end): its shutdown ends the queue owner and agent and
  // leaves the session to acpx, until the chat is closed.
  bool close_session_at_shutdown = true;
};

// The acpx session of a chat, named after the chat session: a restarted
// daemon finds it by the name.
std::string chat_acpx_session_name(const util::Uuid& chat_session_id);

// Makes the bridge a chat's: its session is the chat's (by name), and its
// shutdown leaves the session open (close_session_at_shutdown false).
void bind_openclaw_chat(OpenClawBridge& bridge, const util::Uuid& chat_session_id);

// What a bridge's named session leaves running between turns, and where.
// Nothing before the named session is ready (a one-shot turn's acpx has a
// lineage of its own, which its wait task ends).
std::optional<agent::AgentLeftovers> openclaw_leftovers(const OpenClawBridge& bridge);

// Ends what a bridge of an earlier daemon left: the session's prompt is
// cancelled, then whatever carries the lineage is ended; the session is
// closed too when `close_session`. Never fails (what fails is logged).
boost::asio::awaitable<void> end_openclaw_leftovers(const config::OpenClawSection& section,
                                                    const agent::AgentLeftovers& left,
                                                    bool close_session);

// No process yet. The model is the override when given, else the section's
// default; empty texts count as absent. `approve_all`: the runner's policy
// allows everything (acpx then approves every permission request, else it
// refuses every one).
OpenClawBridge new_openclaw_bridge(const config::OpenClawSection& section,
                                   const std::optional<std::string>& model_override,
                                   const std::optional<std::string>& starting_session_id,
                                   agent::SharedStderrTail stderr_tail, bool approve_all = true);

// acpx --cwd DIR --format json --approve-all|--deny-all [--model M] openclaw
//   prompt -s NAME -- PROMPT    once the named session is ready
//   exec -- PROMPT              otherwise
std::vector<std::string> build_acpx_args(const OpenClawBridge& bridge, const std::string& prompt,
                                         const std::filesystem::path& cwd);
agent::AgentLaunch build_acpx_command(const OpenClawBridge& bridge, const std::string& prompt,
                                      const std::filesystem::path& cwd);

// acpx --cwd DIR --format json --approve-all|--deny-all openclaw sessions ensure --name NAME
std::vector<std::string> build_acpx_ensure_args(const OpenClawBridge& bridge,
                                                const std::filesystem::path& cwd);

// On the first turn, makes the bridge's named acpx session (or finds acpx
// cannot); then, once the previous turn's acpx has exited (Kill after
// kPreviousTurnExitTimeout), starts the turn's acpx and waits for the frame
// that names the session or ends the turn.
boost::asio::awaitable<Result<OpenClawTurn>> start_openclaw_bridge(
    OpenClawBridge& bridge, const agent::AgentTurn& turn, const std::filesystem::path& cwd);

std::optional<std::string> extract_openclaw_session_id(const agent::AcpMessage& frame);

agent::AgentEventBatch map_openclaw_session_update(OpenClawTurn& turn,
                                                   const agent::AcpMessage& frame);

// The next non-empty batch of the turn: backlog first, then the turn's
// frames. Empty when there is no process or its output has ended.
boost::asio::awaitable<std::optional<agent::AgentEventBatch>> next_openclaw_event(
    OpenClawBridge& bridge, OpenClawTurn& turn);

// acpx decides permissions itself; a decision from elsewhere is refused.
Status openclaw_send_approval_decision(const OpenClawBridge& bridge, std::string_view approval_id,
                                       cloud::ApprovalDecision decision);

// Kills the current turn's process; nothing to do without one. A named
// session's prompt is cancelled first with `acpx … openclaw cancel -s NAME`;
// when acpx takes it, the turn's acpx is given kCancelledExitTimeout to end
// by itself before the Kill.
boost::asio::awaitable<Status> openclaw_turn_control(OpenClawBridge& bridge);

// How long `acpx … sessions close` may take at the bridge's end.
inline constexpr std::chrono::seconds kCloseSessionTimeout{10};

// Whether the bridge can take no further turn: with a named session it lives
// as long as the session (each turn's acpx exits after its turn); without
// one, once its turn's acpx has exited.
bool openclaw_bridge_ended(const OpenClawBridge& bridge);

// Stops the current turn's process unless it has already exited, closes the
// named session (when close_session_at_shutdown), and ends what the bridge's
// acpx commands left running (the session's queue owner and agent).
boost::asio::awaitable<void> shutdown_openclaw(OpenClawBridge& bridge, async::Duration grace);

}  // namespace korvel::openclaw
