// The runner loop: the one consumer of a runner's mailbox. It admits or rejects
// assignments and starts the run task, forwards cancels, passes the cloud's
// approval decisions to the router, keeps the runner's connection facts from
// the welcome, and stops on revoke. After each entry it hands the entry's
// stream id back to the session loop for acknowledgement (a rejected
// assignment is not acknowledged, so the cloud may offer it again).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>

#include "cloud/long_poll.h"
#include "state/runner_instance.h"
#include "util/async/channel.h"
#include "workspace/pool.h"

namespace korvel::daemon {

// Present for a runner bound to a [[workdir]] whose pool runs.
struct PoolBinding {
  workspace::WorktreePool pool;
  std::filesystem::path repo;  // the work directory's clone
};

struct RunnerLoopInputs {
  state::RunnerInstance instance;
  // The daemon's handles, one copy for every runner it starts (never null).
  std::shared_ptr<const state::DaemonHandles> handles;
  std::optional<PoolBinding> pool;
  async::Receiver<cloud::MailboxEntry> mailbox;
};

// Runs until the mailbox is closed and drained, a revoke arrives, or the cloud
// removes this runner; then marks the runner disconnected and takes it out of
// the daemon's tables (a run in flight is not cancelled: it ends on its own).
boost::asio::awaitable<void> run_runner_loop(RunnerLoopInputs in);

// Takes the runner out of the registry, the mailbox table and the runner table
// (no-op for tables that no longer hold it). A runner that ended for good (its
// record has an end reason) goes to the ended table. Given `record`, only the
// instance of that record is taken out: the session and the loop of an
// instance each end it, and the later of them must not take out the instance
// that activated the runner again meanwhile.
boost::asio::awaitable<void> deactivate_runner(
    state::DaemonHandles handles, util::Uuid runner_id,
    std::shared_ptr<const state::StateRecord> record = nullptr);

}  // namespace korvel::daemon
