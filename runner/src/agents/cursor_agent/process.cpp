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
    .long_wait_after_kill = false,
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
  co_await agent::shutdown_turn_process(bridge.process, grace, kShutdown);
}

boost::asio::awaitable<Status> cursor_agent_turn_control(CursorAgentBridge& bridge) {
  co_return co_await agent::interrupt_turn_process(bridge.process,
                                                   agent::cursor_agent_supervision());
}

}  // namespace korvel::cursor_agent
