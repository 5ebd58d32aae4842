// Bringing a runner added to config.toml into the running daemon without a
// restart: its work directory's pool when the daemon has none yet, its
// instance, its tables and its tasks.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "config/runner_config.h"
#include "daemon/state/runner_instance.h"
#include "util/result.h"

namespace korvel::daemon {

// Success when the runner is active afterwards, whether this call activated it
// or it already was. Hot-adds run one at a time (the activation lock), so two
// concurrent calls for one runner build one instance. A runner whose loop has
// ended is no longer active and is activated anew.
boost::asio::awaitable<Status> hot_add_runner(DaemonHandles handles, config::RunnerConfig runner);

}  // namespace korvel::daemon
