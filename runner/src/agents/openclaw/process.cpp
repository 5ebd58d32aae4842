#include "agents/openclaw/process.h"

#include "agents/core/acp_line.h"
#include "util/log.h"

namespace korvel::openclaw {

namespace log = util::log;

boost::asio::awaitable<void> acpx_stdout_reader(platform::PipeReader stdout_pipe,
                                                async::Sender<agent::AcpMessage> frames) {
  std::string buffer;
  for (;;) {
    agent::AcpLine line = co_await agent::read_acp_line(stdout_pipe, buffer);
    switch (line.kind) {
      case agent::AcpLine::Kind::kEnd:
        co_return;
      case agent::AcpLine::Kind::kReadError:
        log::warn(kProcessTarget, fmt::format("acpx stdout read error: {}", line.error));
        co_return;
      case agent::AcpLine::Kind::kUnparsable:
        log::warn(kProcessTarget, fmt::format("acpx emitted unparsable ACP NDJSON ({}): {}",
                                              line.error, line.text));
        continue;
      case agent::AcpLine::Kind::kValue: {
        agent::AcpMessage frame = agent::classify_acp_frame(line.value);
        if (!co_await frames.send(std::move(frame))) co_return;
        continue;
      }
    }
  }
}

}  // namespace korvel::openclaw
