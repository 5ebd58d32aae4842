// The pool's queue of waiting lease requests: serving it, reporting positions,
// retry timers, and failing it when the pool turns unhealthy. Owner task only.
#pragma once

#include <chrono>
#include <string>

#include "util/async/waker.h"
#include "workspace/pool_state.h"

namespace korvel::workspace {

inline constexpr std::chrono::seconds kRetryDelay{3};

// Gives waiting requests the desks that can be had now, first come first served.
async::awaitable<void> serve_waiters(PoolState& state);
// Sends each waiter its position (1 = front) when it differs from the last one sent.
void notify_queue_positions(PoolState& state);
// A detached timer that sends Retry to the owner kRetryDelay later.
void schedule_retry(PoolState& state);
// The same, `delay` later.
void schedule_retry_in(PoolState& state, std::chrono::seconds delay);
// Records the reason and fails every waiter with Unhealthy.
void mark_unhealthy(PoolState& state, std::string reason);

}  // namespace korvel::workspace
