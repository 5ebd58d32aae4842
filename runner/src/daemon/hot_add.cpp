#include "daemon/hot_add.h"

#include <fmt/format.h>

#include "config/config_file.h"
#include "daemon/pool_processes.h"
#include "daemon/runner_loop.h"
#include "daemon/runner_start.h"
#include "state/log_target.h"
#include "util/async/blocking.h"
#include "util/log.h"
#include "run/work_outcome.h"
#include "workspace/startup.h"

namespace korvel::daemon {

namespace log = util::log;

namespace {

constexpr std::string_view kHotAddTarget = state::kSupervisorLogTarget;

// The pool of the runner's work directory, started from a fresh read of
// config.toml when the daemon has none under that name.
boost::asio::awaitable<Status> ensure_workdir_pool(const state::DaemonHandles& handles,
                                                   const std::string& name) {
  {
    auto pools = co_await handles.pools->read();
    if (pools->contains(name)) co_return ok_status();
  }
  const std::string context = fmt::format("building worktree pool for hot-added work dir {}", name);
  auto load = [paths = handles.paths] { return config::load_config(paths); };
  Result<config::Config> config = co_await async::spawn_blocking(load);
  if (!config.ok()) {
    co_return Err(std::move(config)
                      .error()
                      .context("loading config to build hot-added runner's worktree pool")
                      .context(context));
  }
  const config::WorkdirConfig* workdir = nullptr;
  for (const auto& w : config->workdir) {
    if (w.name == name) workdir = &w;
  }
  if (!workdir) {
    co_return Err(
        Error(fmt::format("work dir {} not found in config after enroll", name)).context(context));
  }
  const std::filesystem::path worktrees_root = handles.paths.data_dir / "worktrees";
  workspace::WorktreePool pool = co_await workspace::start_worktree_pool(
      *workdir, worktrees_root, async::current_clock(),
      run::run_history_report(config::runners_data_dir(handles.paths)),
      pool_processes_alive(handles.paths, *workdir, worktrees_root));
  auto pools = co_await handles.pools->write();
  pools->insert_or_assign(name, std::move(pool));
  co_return ok_status();
}

}  // namespace

boost::asio::awaitable<Status> hot_add_runner(state::DaemonHandles handles,
                                              config::RunnerConfig runner) {
  auto activation = co_await handles.activation_lock->lock();
  if (std::optional<state::RunnerInstance> live = handles.registry->find(runner.runner_id)) {
    // A runner whose session ended for good stays listed until its tasks
    // have taken it out, which may be a while after its end shows in the
    // status: it is not active, and its entries go now (only that
    // instance's: its tasks' own clean-up later leaves the new one alone).
    if (!live->state.record->end_reason.get()) co_return ok_status();
    co_await deactivate_runner(handles, runner.runner_id, live->state.record);
  }

  if (runner.workdir) {
    Status pool = co_await ensure_workdir_pool(handles, *runner.workdir);
    if (!pool.ok()) co_return pool;
  }

  InstanceInputs inputs;
  inputs.paths = handles.paths;
  config::Config config = handles.daemon_state.record->config.get();
  config.daemon = handles.daemon_config;
  inputs.config = std::make_shared<const config::Config>(std::move(config));
  inputs.cloud = handles.cloud;
  inputs.machine_token = handles.machine_token;
  inputs.version = handles.daemon_state.status_version;
  inputs.services = handles.services;
  Result<state::RunnerInstance> built = co_await prepare_runner_instance(runner, std::move(inputs));
  if (!built.ok()) co_return Err(std::move(built).error());
  state::RunnerInstance inst = std::move(built).value();

  {
    auto mailboxes = co_await handles.mailboxes->write();
    mailboxes->insert_or_assign(inst.runner_id, inst.mailbox_tx);
  }
  {
    auto runners = co_await handles.runners->write();
    runners->insert_or_assign(inst.runner_id,
                              state::RunnerTableEntry{inst.outbound, inst.state, inst.name});
  }
  // In the registry before the tasks start, so a loop that ends at once takes
  // itself out again.
  handles.registry->insert(inst);
  handles.ended->erase(inst.runner_id);  // activated again: its end is over
  RunnerTasks tasks =
      co_await spawn_runner_instance(inst, std::make_shared<const state::DaemonHandles>(handles));
  (void)tasks;  // detached: they end by themselves
  log::info(kHotAddTarget, "activated runner in running daemon",
            {{"runner_id", inst.runner_id.to_string()}, {"name", inst.name}});
  co_await refresh_shared_config(handles);
  co_return ok_status();
}

boost::asio::awaitable<void> refresh_shared_config(const state::DaemonHandles& handles) {
  auto load = [paths = handles.paths] { return config::load_config(paths); };
  Result<config::Config> now = co_await async::spawn_blocking(load);
  if (!now.ok()) {
    log::warn(kHotAddTarget,
              fmt::format("the daemon's configuration was not refreshed: {}", now.error().full()));
    co_return;
  }
  handles.daemon_state.record->config.set(std::move(now).value());
  publish_status_change(handles.daemon_state);
}

}  // namespace korvel::daemon
