#include "state/shared_state.h"

namespace korvel::state {

StatusVersion::StatusVersion() {
  auto [tx, rx] = async::watch<std::uint64_t>(0);
  tx_ = std::move(tx);
  rx_ = std::move(rx);
}

void StatusVersion::publish() const {
  tx_.send_modify([](std::uint64_t& v) { ++v; });
}

DaemonSharedState new_shared_state(const config::Config& config, StatusVersion version,
                                   const util::Clock& clock) {
  auto record = std::make_shared<StateRecord>();
  if (!config.runner.empty()) {
    const config::RunnerConfig& first = config.runner.front();
    record->name = first.name;
    record->project_slug = first.project_slug;
    record->pod_id = first.pod_id;
  }
  record->cloud_url = config.daemon.cloud_url;
  record->observability_enabled = config.daemon.agent_observability_v1;
  record->started_at = clock.now();
  record->config.set(config);

  DaemonSharedState s;
  s.record = std::move(record);
  s.status_version = std::move(version);
  std::tie(s.status_tx, s.status_rx) = async::watch<model::RunnerStatus>(model::RunnerStatus::Idle);
  std::tie(s.in_flight_tx, s.in_flight_rx) = async::watch<std::optional<util::Uuid>>(std::nullopt);
  std::tie(s.heartbeat_interval_tx, s.heartbeat_interval_rx) =
      async::watch<std::uint64_t>(kDefaultHeartbeatIntervalSecs);
  std::tie(s.busy_tx, s.busy_rx) = async::watch<bool>(false);
  return s;
}

DaemonSharedState new_shared_state(const config::Config& config) {
  return new_shared_state(config, StatusVersion());
}

void publish_status_change(const DaemonSharedState& state) { state.status_version.publish(); }

void request_runner_reconnect(const DaemonSharedState& state) { state.reconnect.notify_waiters(); }

void request_runner_disconnect(const DaemonSharedState& state) {
  state.disconnect.notify_waiters();
}

void set_approval_router(const DaemonSharedState& state,
                         std::shared_ptr<ApprovalRouterHandle> router) {
  state.record->approval_router.set(std::move(router));
}

std::shared_ptr<ApprovalRouterHandle> approval_router(const DaemonSharedState& state) {
  return state.record->approval_router.get();
}

void set_connected(const DaemonSharedState& state, bool connected) {
  state.record->connected.set(connected);
  publish_status_change(state);
}

namespace {

// What the status cell shows: the link's trouble while it lasts, else busy/idle.
model::RunnerStatus effective_runner_status(const StateRecord& r, bool busy) {
  std::optional<model::RunnerStatus> link = r.link_status.get();
  if (link) return *link;
  return busy ? model::RunnerStatus::Busy : model::RunnerStatus::Idle;
}

}  // namespace

void refresh_runner_status(const DaemonSharedState& state) {
  const bool busy = state.record->run_active.get() || chat_turn_active(state);
  state.busy_tx.send_replace(busy);
  state.status_tx.send_replace(effective_runner_status(*state.record, busy));
}

void set_runner_status(const DaemonSharedState& state, model::RunnerStatus status) {
  const bool trouble =
      status == model::RunnerStatus::Reconnecting || status == model::RunnerStatus::AwaitingReauth;
  state.record->link_status.set(trouble ? std::optional(status) : std::nullopt);
  const bool busy = state.busy_rx.borrow();
  state.status_tx.send_replace(effective_runner_status(*state.record, busy));
  publish_status_change(state);
}

void set_chat_turn_state(const DaemonSharedState& state, const util::Uuid& chat_session_id,
                         bool active) {
  state.record->chat_turns.with([&](std::vector<util::Uuid>& turns) {
    // One entry per session, however often a turn's end is reported.
    std::erase(turns, chat_session_id);
    if (active) turns.push_back(chat_session_id);
  });
  refresh_runner_status(state);
  publish_status_change(state);
}

bool chat_turn_active(const DaemonSharedState& state) {
  return state.record->chat_turns.with([](const std::vector<util::Uuid>& t) { return !t.empty(); });
}

void update_current_run(const DaemonSharedState& state, std::optional<ipc::CurrentRunSummary> run) {
  const std::optional<util::Uuid> previous = state.in_flight_rx.borrow();
  if (run && (!previous || *previous != run->run_id)) {
    state.record->observability.set(ipc::ObservabilitySnapshot{});
    publish_status_change(state);
  }
  std::optional<util::Uuid> id;
  if (run) id = run->run_id;
  const bool active = run.has_value();
  state.record->current_run.set(std::move(run));
  state.in_flight_tx.send_replace(id);
  state.record->run_active.set(active);
  refresh_runner_status(state);
  publish_status_change(state);
}

bool modify_current_run(const DaemonSharedState& state,
                        const std::function<void(ipc::CurrentRunSummary&)>& change) {
  const bool changed = state.record->current_run.with([&](auto& run) {
    if (!run) return false;
    change(*run);
    return true;
  });
  if (changed) publish_status_change(state);
  return changed;
}

void modify_observability(const DaemonSharedState& state,
                          const std::function<void(ipc::ObservabilitySnapshot&)>& change) {
  state.record->observability.with([&](auto& o) { change(o); });
  publish_status_change(state);
}

ipc::ObservabilitySnapshot observability_snapshot(const DaemonSharedState& state) {
  return state.record->observability.get();
}

boost::asio::awaitable<std::size_t> pending_approvals_for_runner(DaemonSharedState state) {
  std::shared_ptr<ApprovalRouterHandle> router = approval_router(state);
  if (!router) co_return 0;
  std::vector<ipc::ApprovalRecord> pending = co_await router->list_pending_approvals();
  co_return pending.size();
}

model::RunnerStatus runner_status(const DaemonSharedState& state) {
  return state.status_rx.borrow();
}

std::optional<util::Uuid> in_flight_run(const DaemonSharedState& state) {
  return state.in_flight_rx.borrow();
}

config::Config one_runner_config(const config::Config& config, const config::RunnerConfig& runner) {
  config::Config one;
  one.version = config.version;
  one.daemon = config.daemon;
  one.cli = config.cli;
  one.runner.push_back(runner);
  return one;
}

}  // namespace korvel::state
