// The daemon's status as local clients see it, assembled fresh from the shared
// records for every request and every change a subscription sees.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <vector>

#include "ipc/status_snapshot.h"
#include "state/runner_instance.h"
#include "state/shared_state.h"
#include "util/time.h"
#include "workspace/pool.h"

namespace korvel::state {

// One runner's record as the snapshot lists it.
boost::asio::awaitable<ipc::RunnerStatusSnapshot> runner_status_snapshot(DaemonSharedState state);

// `primary` gives the daemon's facts (the first runner's record, or the
// daemon's own without runners); `runners` are listed by name in byte order,
// the pools by work-directory name. A pool whose owner is gone is left out;
// a pool's report is its last published one, so a pool busy with a long
// setup command never holds the snapshot up. Never fails.
boost::asio::awaitable<ipc::StatusSnapshot> build_status_snapshot(
    DaemonSharedState primary, std::vector<DaemonSharedState> runners,
    std::vector<workspace::WorktreePool> pools, const util::Clock& clock = util::system_clock());

// The snapshot of a running daemon: the registry's runners and the pool table's
// pools (its read lock held only while the handles are copied).
boost::asio::awaitable<ipc::StatusSnapshot> build_status_snapshot(
    const IpcContext& ctx, const util::Clock& clock = util::system_clock());

}  // namespace korvel::state
