// Bringing a runner added to config.toml into the running daemon without a
// restart: its work directory's pool when the daemon has none yet, its
// instance, its tables and its tasks.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "config/runner_config.h"
#include "state/runner_instance.h"
#include "util/result.h"

namespace korvel::daemon {

// Success when the runner is active afterwards, whether this call activated it
// or it already was. Hot-adds run one at a time (the activation lock), so two
// concurrent calls for one runner build one instance. A runner whose loop has
// ended, or whose session has ended for good (an end reason) while its tasks
// are still on their way out, is no longer active and is activated anew.
// On success the daemon's shared configuration holds config.toml as it is
// afterwards (see refresh_shared_config).
boost::asio::awaitable<Status> hot_add_runner(state::DaemonHandles handles,
                                              config::RunnerConfig runner);

// Reads config.toml into the daemon's own configuration cell, the one the
// status, the runs and the next hot-add read, and publishes the change. Called
// once a runner came or went while the daemon runs; a file that cannot be read
// leaves the cell as it was (logged).
boost::asio::awaitable<void> refresh_shared_config(const state::DaemonHandles& handles);

}  // namespace korvel::daemon
