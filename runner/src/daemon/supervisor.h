// The daemon's body (`korvel __run`): start-up, the wait for a shutdown
// request, the bounded drain of in-flight runs and the stop of every task.
//
//   DaemonContext ctx = new_daemon_context(config, paths, offline, services);
//   Status done = co_await run_daemon(std::move(ctx));
//
// Start-up order: directories, configuration check, the shared HTTP client
// (not offline), every runner's instance (a failure here fails the daemon and
// nothing has started), the worktree pools, the runners' tasks, the IPC
// server, the machine control session. Later failures are logged and survived.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "config/paths.h"
#include "state/runner_instance.h"
#include "state/shared_state.h"
#include "util/result.h"

namespace korvel::daemon {

inline constexpr std::chrono::seconds kDrainPerRunLimit{2};
inline constexpr std::chrono::seconds kDrainLimit{5};
inline constexpr std::chrono::seconds kStopLimit{5};

struct DaemonContext {
  config::Config config;  // as loaded, not yet validated
  config::Paths paths;
  state::DaemonSharedState state;  // the daemon's own record
  bool offline = false;
  std::shared_ptr<const state::DaemonServices> services;
  // Called once this daemon holds its folders' instance lock, before
  // anything else starts: what only the daemon that stays may do (take over
  // the log) waits for it, so that a second daemon refused says why where it
  // was started.
  std::function<void()> on_instance_taken{};
};

DaemonContext new_daemon_context(config::Config config, config::Paths paths, bool offline,
                                 std::shared_ptr<const state::DaemonServices> services);

// The machine token: `[cli].token` when it starts with the machine-token prefix.
std::optional<std::string> machine_token_of(const config::Config& config);

// Completes with success after an orderly shutdown; with the error of the
// first failing start-up step otherwise.
boost::asio::awaitable<Status> run_daemon(DaemonContext ctx);

// Hands `message` (a run_failed for the run in flight) to the runner's sender,
// abandoned after 2 s; the outcome is only logged.
boost::asio::awaitable<void> drain_in_flight_run(util::Uuid runner_id, util::Uuid run_id,
                                                 state::OutboundSender sender,
                                                 cloud::ClientMsg message);

}  // namespace korvel::daemon
