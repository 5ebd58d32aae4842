#include "agents/muse_code/process.h"

#include "agents/core/shutdown.h"
#include "agents/core/stream_json_reader.h"
#include "agents/core/supervision.h"

namespace korvel::muse_code {

namespace {

constexpr agent::StreamJsonReaderTexts kReaderTexts{"muse exec", "json", kProcessTarget};

constexpr agent::ShutdownProfile kShutdown{
    .program_name = "muse exec",
    .log_target = kProcessTarget,
    .close_stdin = false,
    .unlimited_wait_after_kill = false,
};

MuseCodeFrame unknown_frame(nlohmann::json value) { return agent::UnknownFrame{std::move(value)}; }

}  // namespace

boost::asio::awaitable<void> read_muse_exec_stdout(platform::PipeReader stdout_pipe,
                                                   async::Sender<MuseCodeFrame> frames) {
  co_await agent::read_stream_json_stdout<MuseCodeFrame>(std::move(stdout_pipe), std::move(frames),
                                                         agent::decode_turn_frame_value,
                                                         unknown_frame, kReaderTexts);
}

boost::asio::awaitable<void> shutdown_muse_code(MuseCodeBridge& bridge,
                                                std::chrono::steady_clock::duration grace) {
  if (bridge.process && !bridge.process->handles.exit.borrow().has_value()) {
    co_await agent::shutdown_agent_process(bridge.process->handles, grace, kShutdown);
  }
  bridge.process.reset();
}

boost::asio::awaitable<Status> muse_code_turn_control(MuseCodeBridge& bridge) {
  if (!bridge.process) co_return ok_status();
  co_return co_await agent::interrupt_agent_process(bridge.process->handles,
                                                    agent::muse_code_supervision());
}

}  // namespace korvel::muse_code
