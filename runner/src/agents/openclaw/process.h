// The acpx process of one OpenClaw turn and the reader of its NDJSON output.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "agents/core/acp_message.h"
#include "platform/process/pipe.h"
#include "util/async/channel.h"

namespace korvel::openclaw {

inline constexpr std::string_view kProcessTarget = "korvel::openclaw::process";

// Classifies each line into a frame and queues it, waiting for room; ends at
// the end of the output, a read error or when the receiver is gone.
boost::asio::awaitable<void> acpx_stdout_reader(platform::PipeReader stdout_pipe,
                                                async::Sender<agent::AcpMessage> frames);

}  // namespace korvel::openclaw
