// The process of one turn of the per-turn stream-JSON kinds (Cursor Agent,
// Muse Code): launched at each turn start, read until its output ends, and
// stopped or interrupted like any agent process. The kinds differ in their
// command line and in how a turn start reads its first frames.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>

#include "agents/core/agent_process.h"
#include "agents/core/shutdown.h"
#include "agents/core/stream_json_turn.h"
#include "agents/core/supervision.h"
#include "util/async/clock.h"
#include "util/result.h"

namespace korvel::agent {

using TurnProcess = AgentProcess<TurnStreamFrame>;

// Launches the turn's process into `slot`. Replacing an earlier turn's
// process drops its kill sender, so its wait task ends it if it still runs.
// On failure `slot` is left as it was. Errors: the launch's.
boost::asio::awaitable<Status> launch_turn_process(std::optional<TurnProcess>& slot,
                                                   const AgentLaunch& launch,
                                                   StdoutReader<TurnStreamFrame> reader);

// The process's next frame before `deadline`; nothing when the deadline
// passed (`timed_out`) or the output ended.
struct TimedTurnFrame {
  std::optional<TurnStreamFrame> frame;
  bool timed_out = false;
};
boost::asio::awaitable<TimedTurnFrame> next_turn_frame_before(TurnProcess& process,
                                                              async::TimePoint deadline);

// The turn's next non-empty batch: the `pending` frames first, then the
// process's, each through `map`; nothing once the output has ended (then
// `on_end` runs) or when there is no process.
using TurnFrameMapper = std::function<AgentEventBatch(TurnStreamFrame)>;
boost::asio::awaitable<std::optional<AgentEventBatch>> next_turn_batch(
    std::deque<TurnStreamFrame>& pending, std::optional<TurnProcess>& process,
    const TurnFrameMapper& map, const std::function<void()>& on_end = {});

// Stops the turn's process unless it has already exited, then forgets it.
boost::asio::awaitable<void> shutdown_turn_process(std::optional<TurnProcess>& process,
                                                   std::chrono::steady_clock::duration grace,
                                                   const ShutdownProfile& profile);

// Kill to the turn's process (the kind's kill-failure text once its wait
// task is gone); nothing to do without one.
boost::asio::awaitable<Status> interrupt_turn_process(const std::optional<TurnProcess>& process,
                                                      const SupervisionProfile& profile);

}  // namespace korvel::agent
