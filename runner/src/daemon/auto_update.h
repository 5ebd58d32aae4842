// The automatic update swap: when the cloud announces a runner version newer
// than the running one, the verified self-update installs it on disk; the new
// version takes effect at the daemon's next start. The daemon is not restarted.
//
// One latch per daemon admits one swap at a time, and once a swap has put a new
// executable on disk no further swap starts in this process (a second swap
// would replace a binary nobody has run yet). Without the verified self-update
// service nothing is ever swapped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "state/runner_instance.h"
#include "state/shared_state.h"
#include "util/async/runtime.h"

namespace korvel::daemon {

// True when `announced` is newer than `running`: both parse as three numbers
// (util::parse_version_core), compared in order; with equal numbers only a
// release announced over a running pre-release is newer.
bool announced_version_is_newer(std::string_view running, std::string_view announced);

// The start condition, evaluated by the runner loop on a welcome carrying a
// latest version: newer than `running`, not the version already on disk for
// `state`, auto_update on, the self-update service present, no swap done in
// this process, and the latch taken. Spawns the swap on `ex` and yields true
// when all hold.
bool maybe_start_auto_update(const async::executor& ex, const std::string& announced,
                             std::string_view running, const state::DaemonSharedState& state,
                             const state::DaemonHandles& handles);

// The swap task: calls the self-update, records a swapped version as on disk
// (in every runner's record and the daemon's own, so the status shows it
// whichever runner started the swap), and clears the latch however it ends.
boost::asio::awaitable<void> auto_update_swap(std::string target, state::DaemonHandles handles,
                                              state::DaemonSharedState state);

}  // namespace korvel::daemon
