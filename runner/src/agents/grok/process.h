// The grok agent process: its launch, the line writer of its standard input
// and the reader of its standard output.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "agents/core/agent_process.h"
#include "config/agent_sections.h"
#include "platform/process/pipe.h"
#include "util/async/channel.h"
#include "util/result.h"

namespace korvel::grok {

inline constexpr std::string_view kProcessTarget = "korvel::grok::process";

using GrokProcess = agent::AgentProcess<nlohmann::json>;

// `binary agent stdio` in `workspace`, with the daemon's environment, the
// three streams piped and the tasks of the process supervision started.
// Errors: "spawning grok subprocess" (with the cause), "grok stdin missing",
// "grok stdout missing", "grok stderr missing".
Result<GrokProcess> spawn_grok_process(const config::GrokSection& section,
                                       const std::filesystem::path& workspace,
                                       agent::SharedStderrTail stderr_tail,
                                       const boost::asio::any_io_executor& executor);

// The line, "\n", as one write.
boost::asio::awaitable<Status> grok_write_json_line(platform::PipeWriter& stdin_pipe,
                                                    std::string_view line);

// Parses each line into a JSON value and queues it, waiting for room; ends at
// the end of the output, a read error or when the receiver is gone.
boost::asio::awaitable<void> grok_stdout_reader(platform::PipeReader stdout_pipe,
                                                async::Sender<nlohmann::json> frames);

}  // namespace korvel::grok
