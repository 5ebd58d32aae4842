// The Claude Code bridge: per-process state, the turn start (user message and
// the wait for the init frame), and the mapping of frames to agent events.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "agents/core/agent_event.h"
#include "agents/core/agent_process.h"
#include "agents/core/stream_json.h"
#include "agents/core/stream_json_claude.h"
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
  agent::ProcessHandles process;  // stdin, kill requests, exit cell, stderr tail
};

struct ClaudeTurn : agent::StreamJsonTurn {};

// {"type":"user","message":{"role":"user","content":<prompt>}}
std::string claude_user_message(std::string_view prompt);

// Writes the user message and, on the process's first turn, waits up to 30 s
// for the init frame. Errors: "claude stdin already closed", "timed out
// waiting for claude system/init", "claude stdout closed before emitting
// system/init", or the write's error.
boost::asio::awaitable<Result<ClaudeTurn>> start_claude_code_bridge(ClaudeBridge& bridge,
                                                                    const agent::AgentTurn& turn);

// Zero or one event for `frame`; a finished turn yields nothing.
agent::AgentEventBatch map_claude_code_event(ClaudeTurn& turn, agent::ClaudeStreamFrame frame);

// The next non-empty batch of the turn (backlog first), or nothing once the
// process's output has ended.
boost::asio::awaitable<std::optional<agent::AgentEventBatch>> next_claude_code_event(
    ClaudeBridge& bridge, ClaudeTurn& turn);

std::optional<std::string> current_session_id(const ClaudeBridge& bridge);

// Claude Code runs with bypassPermissions: a decision has nowhere to go, so
// it is refused (logged, and returned as an error).
Status send_claude_code_approval_decision(ClaudeBridge& bridge, std::string_view approval_id);

}  // namespace korvel::claude_code
