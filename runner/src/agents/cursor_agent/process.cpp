#include "agents/cursor_agent/process.h"

#include "agents/core/shutdown.h"
#include "agents/core/stream_json_reader.h"
#include "agents/core/supervision.h"

namespace korvel::cursor_agent {

namespace {

constexpr agent::StreamJsonReaderTexts kReaderTexts{"cursor-agent", "stream-json", kProcessTarget};

constexpr agent::ShutdownProfile kShutdown{
    .program_name = "cursor-agent",
    .log_target = kProcessTarget,
    .close_stdin = false,
    .unlimited_wait_after_kill = false,
};

CursorAgentFrame unknown_frame(nlohmann::json value) {
  return agent::UnknownFrame{std::move(value)};
}

}  // namespace

boost::asio::awaitable<void> read_cursor_agent_stdout(platform::PipeReader stdout_pipe,
                                                      async::Sender<CursorAgentFrame> frames) {
  co_await agent::read_stream_json_stdout<CursorAgentFrame>(
      std::move(stdout_pipe), std::move(frames), agent::decode_turn_frame_value, unknown_frame,
      kReaderTexts);
}

boost::asio::awaitable<void> shutdown_cursor_agent(CursorAgentBridge& bridge,
                                                   std::chrono::steady_clock::duration grace) {
  if (bridge.process && !bridge.process->handles.exit.borrow().has_value()) {
    co_await agent::shutdown_agent_process(bridge.process->handles, grace, kShutdown);
  }
  bridge.process.reset();
}

boost::asio::awaitable<Status> cursor_agent_turn_control(CursorAgentBridge& bridge) {
  if (!bridge.process) co_return ok_status();
  co_return co_await agent::interrupt_agent_process(bridge.process->handles,
                                                    agent::cursor_agent_supervision());
}

}  // namespace korvel::cursor_agent
