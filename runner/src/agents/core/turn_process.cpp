#include "agents/core/turn_process.h"

#include <boost/asio/this_coro.hpp>

#include "util/async/timeout.h"

namespace korvel::agent {

boost::asio::awaitable<Status> launch_turn_process(std::optional<TurnProcess>& slot,
                                                   const AgentLaunch& launch,
                                                   StdoutReader<TurnStreamFrame> reader) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto launched = launch_agent_process(launch, std::move(reader), executor);
  if (!launched.ok()) co_return Err(std::move(launched).error());
  slot = std::move(*launched);
  co_return ok_status();
}

boost::asio::awaitable<TimedTurnFrame> next_turn_frame_before(TurnProcess& process,
                                                              async::TimePoint deadline) {
  auto receive = process.frames.recv();
  auto next = co_await async::with_deadline(std::move(receive), deadline);
  TimedTurnFrame out;
  if (!next) {
    out.timed_out = true;
  } else if (*next) {
    out.frame = std::move(**next);
  }
  co_return out;
}

boost::asio::awaitable<std::optional<AgentEventBatch>> next_turn_batch(
    std::deque<TurnStreamFrame>& pending, std::optional<TurnProcess>& process,
    const TurnFrameMapper& map, const std::function<void()>& on_end) {
  for (;;) {
    std::optional<TurnStreamFrame> frame;
    if (!pending.empty()) {
      frame = std::move(pending.front());
      pending.pop_front();
    } else {
      if (!process) co_return std::nullopt;
      frame = co_await process->frames.recv();
      if (!frame) {
        if (on_end) on_end();
        co_return std::nullopt;
      }
    }
    AgentEventBatch batch = map(std::move(*frame));
    if (!batch.empty()) co_return batch;
  }
}

boost::asio::awaitable<void> shutdown_turn_process(std::optional<TurnProcess>& process,
                                                   std::chrono::steady_clock::duration grace,
                                                   const ShutdownProfile& profile) {
  if (process && !process->handles.exit.borrow().has_value()) {
    co_await shutdown_agent_process(process->handles, grace, profile);
  }
  process.reset();
}

boost::asio::awaitable<Status> interrupt_turn_process(const std::optional<TurnProcess>& process,
                                                      const SupervisionProfile& profile) {
  if (!process) co_return ok_status();
  co_return co_await interrupt_agent_process(process->handles, profile);
}

}  // namespace korvel::agent
