#include "agents/claude_code/process.h"

#include "agents/core/agent_process.h"
#include "agents/core/shutdown.h"
#include "agents/core/stream_json_reader.h"
#include "agents/core/supervision.h"

namespace korvel::claude_code {

namespace {

constexpr agent::StreamJsonReaderTexts kReaderTexts{"claude", "stream-json", kProcessTarget};

constexpr agent::ShutdownProfile kShutdown{
    .program_name = "claude",
    .log_target = kProcessTarget,
    .close_stdin = true,
    .long_wait_after_kill = true,
};

agent::ClaudeStreamFrame unknown_frame(nlohmann::json value) {
  return agent::UnknownFrame{std::move(value)};
}

}  // namespace

boost::asio::awaitable<void> claude_stdout_reader(platform::PipeReader stdout_pipe,
                                                  async::Sender<agent::ClaudeStreamFrame> frames) {
  co_await agent::read_stream_json_stdout<agent::ClaudeStreamFrame>(
      std::move(stdout_pipe), std::move(frames), agent::decode_claude_frame_value, unknown_frame,
      kReaderTexts);
}

Result<ClaudeBridge> spawn_claude_code(const ClaudeSpawn& spawn,
                                       const boost::asio::any_io_executor& executor) {
  agent::AgentLaunch launch;
  launch.program = spawn.binary;
  launch.args = agent::claude_code_args(spawn.model, spawn.resume_session_id);
  launch.workspace = spawn.workspace;
  launch.env = spawn.env;
  launch.pipe_stdin = true;
  launch.profile = &agent::claude_code_supervision();
  launch.stderr_tail = spawn.stderr_tail;
  agent::StdoutReader<agent::ClaudeStreamFrame> reader = claude_stdout_reader;
  TRY_ASSIGN(auto process, agent::launch_agent_process(launch, std::move(reader), executor));
  ClaudeBridge bridge;
  bridge.model = spawn.model;
  bridge.shell_folder.dir = spawn.workspace;
  bridge.frames = std::move(process.frames);
  bridge.process = std::move(process.handles);
  return bridge;
}

boost::asio::awaitable<void> shutdown_claude_code(ClaudeBridge& bridge,
                                                  std::chrono::steady_clock::duration grace) {
  co_await agent::shutdown_agent_process(bridge.process, grace, kShutdown);
}

boost::asio::awaitable<Status> claude_code_turn_control(ClaudeBridge& bridge) {
  co_return co_await agent::interrupt_agent_process(bridge.process,
                                                    agent::claude_code_supervision());
}

}  // namespace korvel::claude_code
