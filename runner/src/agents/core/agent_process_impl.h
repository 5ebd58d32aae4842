// Template part of agent_process.h.
#pragma once

#include "util/async/runtime.h"

namespace korvel::agent {

template <typename Frame>
Result<AgentProcess<Frame>> launch_agent_process(const AgentLaunch& launch,
                                                 StdoutReader<Frame> reader,
                                                 const boost::asio::any_io_executor& executor) {
  TRY_ASSIGN(StartedProcess started, start_agent_process(launch, executor));
  auto [tx, rx] = async::channel<Frame>(kFrameChannelCapacity);
  async::spawn(executor, reader(std::move(started.stdout_pipe), std::move(tx)));
  return AgentProcess<Frame>{std::move(started.handles), std::move(rx)};
}

}  // namespace korvel::agent
