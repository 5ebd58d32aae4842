// The Cursor Agent turn process: its standard-output reader, its stop and its
// interrupt.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string_view>

#include "agents/cursor_agent/bridge.h"
#include "platform/process/pipe.h"
#include "util/async/channel.h"

namespace korvel::cursor_agent {

inline constexpr std::string_view kProcessTarget = "korvel::cursor_agent::process";

boost::asio::awaitable<void> read_cursor_agent_stdout(platform::PipeReader stdout_pipe,
                                                      async::Sender<CursorAgentFrame> frames);

// Nothing to do without a running turn process; otherwise SIGTERM, `grace`,
// then SIGKILL and `grace` again. The process record is dropped.
boost::asio::awaitable<void> shutdown_cursor_agent(CursorAgentBridge& bridge,
                                                   std::chrono::steady_clock::duration grace);

// Kills the turn's process; succeeds at once without one. Fails with "failed
// to send kill request to cursor-agent wait task" once its wait task ended.
boost::asio::awaitable<Status> cursor_agent_turn_control(CursorAgentBridge& bridge);

}  // namespace korvel::cursor_agent
