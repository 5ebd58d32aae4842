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
    .long_wait_after_kill = false,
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
  co_await agent::shutdown_turn_process(bridge.process, grace, kShutdown);
  bridge.prompt_file = PromptFile();
}

boost::asio::awaitable<Status> muse_code_turn_control(MuseCodeBridge& bridge) {
  co_return co_await agent::interrupt_turn_process(bridge.process, agent::muse_code_supervision());
}

}  // namespace korvel::muse_code
