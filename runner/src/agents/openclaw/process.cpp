#include "agents/openclaw/process.h"

#include "agents/core/acp_line.h"

namespace korvel::openclaw {

boost::asio::awaitable<void> acpx_stdout_reader(platform::PipeReader stdout_pipe,
                                                async::Sender<agent::AcpMessage> frames) {
  return agent::read_acp_stdout(
      std::move(stdout_pipe), std::move(frames), {"acpx", "unparsable ACP NDJSON", kProcessTarget},
      [](const nlohmann::json& value) { return agent::classify_acp_frame(value); });
}

}  // namespace korvel::openclaw
