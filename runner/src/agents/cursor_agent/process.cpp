/*
 * Applies the shared stop and interrupt of per-turn processes to the bridge's process, with Cursor
 * Agent's own log texts and supervision profile.
 */
#include "agents/cursor_agent/process.h"

#include "agents/core/supervision.h"

namespace korvel::cursor_agent {

boost::asio::awaitable<void> shutdown_cursor_agent(CursorAgentBridge& bridge,
                                                   std::chrono::steady_clock::duration grace) {
  co_await agent::shutdown_turn_process(bridge.process, grace, kProcessTexts);
}

boost::asio::awaitable<Status> cursor_agent_turn_control(CursorAgentBridge& bridge) {
  // Unlike the stop, this leaves the process in the bridge.
  co_return co_await agent::interrupt_turn_process(bridge.process,
                                                   agent::cursor_agent_supervision());
}

}  // namespace korvel::cursor_agent
