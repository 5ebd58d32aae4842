// The Cursor Agent bridge: one `cursor-agent --print` process per turn, the
// session carried from turn to turn with --resume, and the frame mapping.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents/core/agent_event.h"
#include "agents/core/agent_process.h"
#include "agents/core/stream_json_turn.h"
#include "agents/core/turn_process.h"
#include "config/agent_sections.h"
#include "util/async/channel.h"
#include "util/result.h"

namespace korvel::cursor_agent {

inline constexpr std::string_view kBridgeTarget = "korvel::cursor_agent::bridge";

using CursorAgentFrame = agent::TurnStreamFrame;

// One per run or chat session; its session is resumed with --resume, and
// `bypass_approvals` is --force.
struct CursorAgentBridge : agent::PerTurnBridgeState<> {
  CursorAgentBridge() { binary = "cursor-agent"; }
};

struct CursorAgentTurn : agent::StreamJsonTurn {};

// No process is started. The model is `model` when given, else the
// section's default; an empty text counts as none.
CursorAgentBridge new_cursor_agent_bridge(const config::CursorAgentSection& section,
                                          const std::optional<std::string>& model,
                                          const std::optional<std::string>& session_id,
                                          agent::SharedStderrTail stderr_tail = {});

// "--print" "--output-format" "stream-json" ["--force"] ["--model" m]
// ["--resume" s] "--" <prompt>, with the daemon's environment unchanged.
agent::AgentLaunch build_cursor_agent_command(const CursorAgentBridge& bridge,
                                              std::string_view prompt,
                                              const std::filesystem::path& workdir);

// Starts the turn's process and waits up to 30 s for its init frame (or a
// result frame). Errors: "spawning cursor-agent subprocess", "cursor-agent
// stdout/stderr missing", "timed out waiting for cursor-agent system/init",
// "cursor-agent stdout closed before emitting system/init".
boost::asio::awaitable<Result<CursorAgentTurn>> start_cursor_agent_bridge(
    CursorAgentBridge& bridge, const agent::AgentTurn& turn, const std::filesystem::path& workdir);

agent::AgentEventBatch map_cursor_agent_event(CursorAgentTurn& turn, CursorAgentFrame frame);

// The next non-empty batch of the turn (pending frames first), or nothing once
// the turn's output has ended.
boost::asio::awaitable<std::optional<agent::AgentEventBatch>> next_cursor_agent_event(
    CursorAgentBridge& bridge, CursorAgentTurn& turn);

std::optional<std::string> current_session_id(const CursorAgentBridge& bridge);

// Cursor Agent runs with --force: a decision is refused (logged, error).
Status send_cursor_agent_approval_decision(CursorAgentBridge& bridge, std::string_view approval_id);

}  // namespace korvel::cursor_agent
