/*
 * Starts the grok agent as a child process and carries JSON lines to and from it. The launch
 * description is filled from the configuration and handed to the shared launcher together with the
 * stdout reader, which feeds parsed frames into a channel. Lines for the agent go the other way
 * through the writer, one JSON text per line.
 */
#include "agents/grok/process.h"

#include "agents/core/acp_line.h"
#include "agents/core/supervision.h"
#include "util/path_text.h"

namespace korvel::grok {

Result<GrokProcess> spawn_grok_process(const config::GrokSection& section,
                                       const std::filesystem::path& workspace,
                                       agent::SharedStderrTail stderr_tail,
                                       const boost::asio::any_io_executor& executor) {
  agent::AgentLaunch launch;
  launch.program = util::path_from_utf8(section.binary);
  launch.args = {"agent", "stdio"};
  launch.workspace = workspace;
  launch.pipe_stdin = true;
  launch.profile = &agent::grok_supervision();
  launch.stderr_tail = std::move(stderr_tail);
  agent::StdoutReader<nlohmann::json> reader = grok_stdout_reader;
  return agent::launch_agent_process<nlohmann::json>(launch, std::move(reader), executor);
}

boost::asio::awaitable<Status> grok_write_json_line(platform::PipeWriter& stdin_pipe,
                                                    std::string_view line) {
  // The copy lives in the coroutine frame, so it stays valid while the write is suspended. The
  // viewed `line` is read only once the coroutine runs, so the caller must keep it alive until
  // then.
  std::string framed;
  framed.reserve(line.size() + 1);
  framed.append(line);
  framed.push_back('\n');
  co_return co_await stdin_pipe.write_all(framed);
}

boost::asio::awaitable<void> grok_stdout_reader(platform::PipeReader stdout_pipe,
                                                async::Sender<nlohmann::json> frames) {
  // The last argument converts a parsed value to the frame type; grok frames are plain JSON, so it
  // passes through unchanged.
  return agent::read_acp_stdout(std::move(stdout_pipe), std::move(frames),
                                {"grok", "non-JSON line", kProcessTarget},
                                [](nlohmann::json value) { return value; });
}

}  // namespace korvel::grok
