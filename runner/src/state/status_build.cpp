#include "state/status_build.h"

#include <algorithm>
#include <set>
#include <utility>

#include "util/async/blocking.h"

namespace korvel::state {

namespace {

ipc::DaemonInfo daemon_info_of(const DaemonSharedState& primary, const util::Clock& clock) {
  const StateRecord& r = *primary.record;
  ipc::DaemonInfo info;
  const auto elapsed = clock.now() - r.started_at;
  info.uptime_secs = elapsed.count() < 0
                         ? 0
                         : static_cast<std::uint64_t>(
                               std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  info.cloud_url = r.cloud_url;
  info.connected = r.connected.get();
  info.ipc_unavailable = r.ipc_unavailable.get();
  const VersionAdvisory advisory = r.version_advisory.get();
  std::optional<std::string> on_disk = r.on_disk_version.get();
  const bool auto_update =
      r.config.with([](const config::Config& c) { return c.daemon.auto_update; });
  if (advisory.latest_announced || advisory.min_required || on_disk) {
    ipc::UpdateAdvisory update;
    update.running_version = KORVEL_VERSION;
    update.on_disk_version = std::move(on_disk);
    update.latest_announced = advisory.latest_announced;
    update.min_required = advisory.min_required;
    update.auto_update_enabled = auto_update;
    info.update = std::move(update);
  }
  return info;
}

}  // namespace

boost::asio::awaitable<ipc::RunnerStatusSnapshot> runner_status_snapshot(DaemonSharedState state) {
  const StateRecord& r = *state.record;
  ipc::RunnerStatusSnapshot s;
  s.end_reason = r.end_reason.get();
  s.refused_endings = r.refused_endings.get();
  // Ended for good, whatever the link said last (the session that ended was
  // most likely retrying).
  s.status = s.end_reason ? model::RunnerStatus::Ended : runner_status(state);
  // Closed on request: not idle, whatever the link said before it closed.
  if (!s.end_reason && state.link_paused && state.link_paused->load()) {
    s.status = model::RunnerStatus::Disconnected;
  }
  s.runner_id = r.runner_id.get().value_or(util::Uuid());
  s.connected = r.connected.get();
  s.last_heartbeat = r.last_heartbeat.get();
  s.last_session_open = r.last_session_open.get();
  s.consecutive_bootstrap_failures = r.consecutive_bootstrap_failures.get();
  s.current_run = r.current_run.get();
  s.chat_turns = r.chat_turns.get();
  // What waits for a person is said as such: the router's pending records are
  // the fact, whatever the run or turn last wrote of itself.
  if (std::shared_ptr<ApprovalRouterHandle> router = approval_router(state)) {
    std::vector<std::pair<util::Uuid, ipc::ApprovalRecord>> pending =
        co_await router->list_pending_scoped();
    s.approvals_pending = pending.size();
    auto waits = [&pending](const util::Uuid& scope) {
      return std::any_of(pending.begin(), pending.end(),
                         [&](const auto& p) { return p.first == scope; });
    };
    if (s.current_run && waits(s.current_run->run_id)) {
      s.current_run->status = std::string(ipc::kRunWaitingForApproval);
    }
    for (const util::Uuid& session : s.chat_turns) {
      if (waits(session)) s.chat_turns_awaiting_approval.push_back(session);
    }
  }
  if (r.observability_enabled) s.observability = r.observability.get();
  s.name = r.name;
  s.project_slug = r.project_slug;
  s.pod_id = r.pod_id;
  co_return s;
}

boost::asio::awaitable<ipc::StatusSnapshot> build_status_snapshot(
    DaemonSharedState primary, std::vector<DaemonSharedState> runners,
    std::vector<workspace::WorktreePool> pools, const util::Clock& clock) {
  ipc::StatusSnapshot snap;
  snap.daemon = daemon_info_of(primary, clock);
  for (const DaemonSharedState& runner : runners) {
    ipc::RunnerStatusSnapshot one = co_await runner_status_snapshot(runner);
    snap.runners.push_back(std::move(one));
  }
  std::stable_sort(snap.runners.begin(), snap.runners.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const workspace::WorktreePool& pool : pools) {
    if (std::optional<ipc::PoolSnapshot> p = pool.current_snapshot()) {
      snap.pools.push_back(std::move(*p));
    }
  }
  std::stable_sort(snap.pools.begin(), snap.pools.end(),
                   [](const auto& a, const auto& b) { return a.workdir_name < b.workdir_name; });
  co_return snap;
}

boost::asio::awaitable<ipc::StatusSnapshot> build_status_snapshot(const IpcContext& ctx,
                                                                  const util::Clock& clock) {
  std::vector<DaemonSharedState> runners;
  std::set<util::Uuid> active;
  for (const RunnerInstance& inst : ctx.handles.registry->lookup_runner()) {
    runners.push_back(inst.state);
    active.insert(inst.runner_id);
  }
  // Ended runners stay listed, with their reason, while config.toml still
  // holds them: a removal by hand or through the cloud is not told to us.
  std::vector<std::pair<util::Uuid, DaemonSharedState>> ended = ctx.handles.ended->list();
  std::erase_if(ended, [&](const auto& e) { return active.contains(e.first); });
  if (!ended.empty()) {
    auto read = [table = ctx.handles.ended, paths = ctx.paths] {
      return table->configured_ids(paths);
    };
    const std::optional<std::set<util::Uuid>> configured = co_await async::spawn_blocking(read);
    for (auto& [id, state] : ended) {
      if (!configured || configured->contains(id)) runners.push_back(std::move(state));
    }
  }
  std::vector<workspace::WorktreePool> pools;
  {
    auto table = co_await ctx.handles.pools->read();
    for (const auto& [name, pool] : *table) pools.push_back(pool);
  }
  ipc::StatusSnapshot snap =
      co_await build_status_snapshot(ctx.primary, std::move(runners), std::move(pools), clock);
  // Connected while any runner is: the first runner's record alone would say
  // "disconnected" once that runner ended, was removed or came back with a
  // record of its own, above runners that work.
  snap.daemon.connected = std::any_of(snap.runners.begin(), snap.runners.end(),
                                      [](const auto& r) { return r.connected; });
  // The daemon-wide configuration cell, which config_update replaces (the
  // first runner's copy is the one it started with).
  if (snap.daemon.update && ctx.handles.daemon_state.record) {
    snap.daemon.update->auto_update_enabled = ctx.handles.daemon_state.record->config.with(
        [](const config::Config& c) { return c.daemon.auto_update; });
  }
  co_return snap;
}

}  // namespace korvel::state
