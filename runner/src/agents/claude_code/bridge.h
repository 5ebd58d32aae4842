// The Claude Code bridge: per-process state, the turn start (user message and
// the wait for the init frame), and the mapping of frames to agent events.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agents/core/agent_event.h"
#include "agents/core/agent_process.h"
#include "agents/core/shell_folder.h"
#include "agents/core/stream_json.h"
#include "agents/core/stream_json_claude.h"
#include "cloud/protocol_types.h"
#include "util/async/channel.h"
#include "util/result.h"

namespace korvel::claude_code {

inline constexpr std::string_view kBridgeTarget = "korvel::claude_code::bridge";

// The state of one `claude` process, kept between turns.
struct ClaudeBridge {
  std::deque<agent::ClaudeStreamFrame> backlog;  // frames that came before the init frame
  std::optional<std::string> session_id;
  std::optional<std::string> model;
  async::Receiver<agent::ClaudeStreamFrame> frames;  // 128 frames
  bool init_seen = false;
  // The process ended its start because it has no conversation of the id it
  // was told to resume (deleted from its store, another config folder).
  bool resume_unknown = false;
  agent::ProcessHandles process;  // stdin, kill requests, exit cell, stderr tail
  // The tool input of each request awaiting its decision, by request id.
  std::map<std::string, nlohmann::json> pending_permissions;
  // Where its Bash tool's shell is: the process's folder at the start, then
  // as the commands let through move it. Each Bash request names it.
  agent::ShellFolder shell_folder;
};

struct ClaudeTurn : agent::StreamJsonTurn {};

// {"type":"user","message":{"role":"user","content":<prompt>}}
std::string claude_user_message(std::string_view prompt);

// Writes the user message and, on the process's first turn, waits up to 30 s
// for the init frame. Errors: "claude stdin already closed", "timed out
// waiting for claude system/init", "claude stdout closed before emitting
// system/init", "claude has no conversation to resume: …" (resume_unknown is
// set), or the write's error.
boost::asio::awaitable<Result<ClaudeTurn>> start_claude_code_bridge(ClaudeBridge& bridge,
                                                                    const agent::AgentTurn& turn);

// Zero or one event for `frame`; a finished turn yields nothing.
agent::AgentEventBatch map_claude_code_event(ClaudeTurn& turn, agent::ClaudeStreamFrame frame);

// The next non-empty batch of the turn (backlog first), or nothing once the
// process's output has ended.
boost::asio::awaitable<std::optional<agent::AgentEventBatch>> next_claude_code_event(
    ClaudeBridge& bridge, ClaudeTurn& turn);

std::optional<std::string> current_session_id(const ClaudeBridge& bridge);

// The approval request of a "can_use_tool" control request, its id the
// request's, or nothing for any other frame.
std::optional<agent::ApprovalRequestEvent> claude_permission_request(const nlohmann::json& frame);

// The control response that answers request `request_id`: accept (for the
// session too) allows the tool with its input unchanged, decline refuses it.
std::string claude_permission_reply(std::string_view request_id, const nlohmann::json& input,
                                    cloud::ApprovalDecision decision);

// Answers the pending tool request `approval_id`; a Bash command let through
// moves the shell's folder as it will when it runs. Errors: "claude_code has
// no pending approval request <id>", the write's.
boost::asio::awaitable<Status> send_claude_code_approval_decision(ClaudeBridge& bridge,
                                                                  std::string_view approval_id,
                                                                  cloud::ApprovalDecision decision);

}  // namespace korvel::claude_code
