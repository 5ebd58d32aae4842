// The pool owner task: the only task that reads and writes a pool's state.
#pragma once

#include "util/async/channel.h"
#include "util/async/waker.h"
#include "workspace/pool_request.h"
#include "workspace/pool_state.h"

namespace korvel::workspace {

// Handles the pool's requests one at a time, in arrival order, each to its
// end, and publishes the snapshot after each. Runs until cancelled (the state
// holds a sender, so the channel never closes under it).
async::awaitable<void> run_pool_owner(PoolState state, async::Receiver<PoolRequest> requests);

}  // namespace korvel::workspace
