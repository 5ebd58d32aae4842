// The Cursor Agent turn process: the names its output is read under, its stop
// and its interrupt.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string_view>

#include "agents/core/turn_process.h"
#include "agents/cursor_agent/bridge.h"

namespace korvel::cursor_agent {

inline constexpr std::string_view kProcessTarget = "korvel::cursor_agent::process";
// The names the turn process's log lines use.
inline constexpr agent::TurnKindTexts kProcessTexts{"cursor-agent", "stream-json", kProcessTarget};

// Nothing to do without a running turn process; otherwise SIGTERM, `grace`,
// then SIGKILL and `grace` again. The process record is dropped.
boost::asio::awaitable<void> shutdown_cursor_agent(CursorAgentBridge& bridge,
                                                   std::chrono::steady_clock::duration grace);

// Kills the turn's process; succeeds at once without one. Fails with "failed
// to send kill request to cursor-agent wait task" once its wait task ended.
boost::asio::awaitable<Status> cursor_agent_turn_control(CursorAgentBridge& bridge);

}  // namespace korvel::cursor_agent
