// One assigned run, from the workspace to the last message about it: lease a
// desk of the runner's work directory (or prepare the runner's own working
// directory), accept, open the history, start the agent and its turn,
// supervise it, and finish with the runs index written and the desk returned.
//
// Every way out of the task returns the desk, stops the agent's process group
// and leaves exactly one final message for the run (run_completed, run_failed
// or run_cancelled): the task reports every outcome it can itself, and returns
// an error only when nothing final was sent yet, for the runner loop's wrapper
// to report as an internal failure.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string_view>

#include "config/agent_kind.h"
#include "state/run_context.h"
#include "util/result.h"

namespace korvel::run {

// The stall watchdog: a silent agent is stopped after this long.
inline constexpr std::chrono::seconds kCodexStallTimeout{300};
inline constexpr std::chrono::seconds kAgentStallTimeout{900};
// After a cancellation the agent's last events are awaited this long.
inline constexpr std::chrono::seconds kCancelDrain{10};
// The grace an agent gets to stop at the end of a run.
inline constexpr std::chrono::seconds kAgentStopGrace{5};
// A run task cancelled from outside (the daemon stops) waits this long for its
// desk's return, salvage included.
inline constexpr std::chrono::seconds kInterruptedReturnLimit{3};
// The footer's error of a run the daemon's stop interrupted.
inline constexpr std::string_view kInterruptedRunDetail = "daemon shutdown requested";

std::chrono::seconds stall_timeout(config::AgentKind kind);

// The daemon's RunExecutor.
boost::asio::awaitable<Status> run_assigned(state::RunRequest request,
                                            std::shared_ptr<const state::RunContext> context);

}  // namespace korvel::run
