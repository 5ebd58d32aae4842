// The shared state of the daemon and of each runner: everything a local client
// may ask about, plus the signals the runner's tasks coordinate through.
//
//   StatusVersion version;                                  // one per daemon
//   DaemonSharedState daemon = new_shared_state(config, version);
//   DaemonSharedState runner = new_shared_state(one_runner_config, version);
//   set_connected(runner, true);         // change + publish_status_change
//   auto rx = version.subscribe(); co_await rx.changed();   // any runner's change
//
// A DaemonSharedState is a small value of shared handles: copies share every
// cell. Each cell sits behind its own short lock that is held only to copy or
// replace the value, never across a wait, so the operations below are plain
// calls that any task (and the session loop's synchronous hooks) may make; no
// operation holds two cells at once. Every operation that changes a cell a
// status client can see ends with publish_status_change.
//
// The status version is daemon-wide: every runner's record and the daemon's own
// share one counter, so a change on any runner wakes every status subscriber.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "ipc/runner_status.h"
#include "model/wire_types.h"
#include "state/approval_router_handle.h"
#include "util/async/notify.h"
#include "util/async/watch.h"
#include "util/time.h"
#include "util/uuid.h"

namespace korvel::state {

// A value behind its own lock; get/set copy under it.
template <typename T>
class Cell {
 public:
  Cell() = default;
  explicit Cell(T value) : value_(std::move(value)) {}
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  T get() const {
    std::lock_guard lock(m_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(m_);
    value_ = std::move(value);
  }
  // Runs `f` on the value under the lock; keep it short and never wait in it.
  template <typename F>
  auto with(F&& f) {
    std::lock_guard lock(m_);
    return std::forward<F>(f)(value_);
  }
  template <typename F>
  auto with(F&& f) const {
    std::lock_guard lock(m_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }

 private:
  mutable std::mutex m_;
  T value_{};
};

// The daemon-wide status version: a counter in a watch cell. Copies share it;
// the object keeps a receiving end of its own, so a publication always lands.
class StatusVersion {
 public:
  StatusVersion();
  // Adds one and wakes every task waiting for a change.
  void publish() const;
  std::uint64_t current() const { return rx_.borrow(); }
  // A receiver that has seen the current value.
  async::WatchReceiver<std::uint64_t> subscribe() const { return tx_.subscribe(); }

 private:
  async::WatchSender<std::uint64_t> tx_;
  async::WatchReceiver<std::uint64_t> rx_;
};

struct VersionAdvisory {
  std::optional<std::string> latest_announced;
  std::optional<std::string> min_required;
  bool operator==(const VersionAdvisory&) const = default;
};

// The cells of one record. The fixed members are set once by new_shared_state.
struct StateRecord {
  // Fixed: from the first [[runner]] of the configuration given to the
  // constructor (empty / absent without one) and its [daemon] section.
  std::string name;
  std::optional<std::string> project_slug;
  std::optional<util::Uuid> pod_id;
  std::string cloud_url;
  util::Timestamp started_at;
  bool observability_enabled = false;

  Cell<config::Config> config;
  Cell<bool> connected{false};
  Cell<std::optional<util::Timestamp>> last_heartbeat;
  Cell<std::optional<util::Timestamp>> last_session_open;
  Cell<std::uint32_t> consecutive_bootstrap_failures{0};
  Cell<std::optional<ipc::CurrentRunSummary>> current_run;
  Cell<bool> run_active{false};
  // The chat sessions whose turn is running, in the order the turns began.
  Cell<std::vector<util::Uuid>> chat_turns;
  Cell<std::optional<util::Uuid>> runner_id;
  Cell<VersionAdvisory> version_advisory;
  Cell<std::optional<std::string>> on_disk_version;
  // Why new IPC clients cannot be taken now (the daemon's own record only).
  Cell<std::optional<std::string>> ipc_unavailable;
  Cell<ipc::ObservabilitySnapshot> observability;
  // The session's own view of the link: reconnecting or awaiting_reauth while
  // it lasts, absent otherwise (then the status follows busy/idle).
  Cell<std::optional<model::RunnerStatus>> link_status;
  Cell<std::shared_ptr<ApprovalRouterHandle>> approval_router;
  // Why the runner's session ended for good; absent while it may go on. An
  // ended runner stays in the status with it until removed or activated again.
  Cell<std::optional<std::string>> end_reason;
  // The runner's run endings the cloud refused for good (RunEndings).
  Cell<std::vector<ipc::RefusedEnding>> refused_endings;
};

struct DaemonSharedState {
  std::shared_ptr<StateRecord> record;
  StatusVersion status_version;
  // The runner's status (idle, busy, reconnecting, awaiting_reauth).
  async::WatchSender<model::RunnerStatus> status_tx;
  async::WatchReceiver<model::RunnerStatus> status_rx;
  // The run in flight; the session loop, the long poll and the drain read it.
  async::WatchSender<std::optional<util::Uuid>> in_flight_tx;
  async::WatchReceiver<std::optional<util::Uuid>> in_flight_rx;
  // Seconds between heartbeats; the cloud's welcome sets it when non-zero.
  async::WatchSender<std::uint64_t> heartbeat_interval_tx;
  async::WatchReceiver<std::uint64_t> heartbeat_interval_rx;
  // Whether a run or a chat turn is active.
  async::WatchSender<bool> busy_tx;
  async::WatchReceiver<bool> busy_rx;
  // Woken by the IPC requests runner_reconnect and runner_disconnect: the
  // session closes and opens again, the runner stays.
  async::Notify reconnect;
  async::Notify disconnect_link;
  // The link state those requests last asked for (true: closed), kept so that
  // a session loop busy closing or opening when one comes still follows it.
  std::shared_ptr<std::atomic<bool>> link_paused = std::make_shared<std::atomic<bool>>(false);
  // The runner's end (its session and refresh stop, its run is told); the
  // daemon's own record's disconnect notifier is the shutdown request.
  async::Notify disconnect;
};

inline constexpr std::uint64_t kDefaultHeartbeatIntervalSecs = 25;

// A record for `config`: the fixed cells from its first runner and [daemon]
// section, `config` itself in the config cell, the clock read once for
// started_at. Shares `version` (a fresh one when none is given).
DaemonSharedState new_shared_state(const config::Config& config, StatusVersion version,
                                   const util::Clock& clock = util::system_clock());
DaemonSharedState new_shared_state(const config::Config& config);

// Signals a change a status client can see (bumps the daemon-wide version).
void publish_status_change(const DaemonSharedState& state);

void request_runner_reconnect(const DaemonSharedState& state);
void request_runner_disconnect(const DaemonSharedState& state);

void set_approval_router(const DaemonSharedState& state,
                         std::shared_ptr<ApprovalRouterHandle> router);
// A copy of the installed router handle; null when none is installed.
std::shared_ptr<ApprovalRouterHandle> approval_router(const DaemonSharedState& state);

void set_connected(const DaemonSharedState& state, bool connected);

// The session loop's link status: reconnecting and awaiting_reauth are shown
// while they last; idle or busy hands the status back to the run and chat-turn
// flags. The busy channel is not touched.
void set_runner_status(const DaemonSharedState& state, model::RunnerStatus status);

// The turn of chat session `chat_session_id` began (active) or ended.
void set_chat_turn_state(const DaemonSharedState& state, const util::Uuid& chat_session_id,
                         bool active);
// Whether any chat session of the runner has a turn running.
bool chat_turn_active(const DaemonSharedState& state);

// Recomputes busy (run or chat turn active) into the busy channel and the
// status cell. Publishes nothing itself.
void refresh_runner_status(const DaemonSharedState& state);

// Makes `run` the current run, or clears it. A run with a new id first empties
// the observability record (a finished run's record stays until then).
void update_current_run(const DaemonSharedState& state, std::optional<ipc::CurrentRunSummary> run);

// Changes the current run in place (when there is one) and publishes; false
// when there is no current run. The run's event handler counts events with it.
bool modify_current_run(const DaemonSharedState& state,
                        const std::function<void(ipc::CurrentRunSummary&)>& change);

// Changes the observability record in place and publishes.
void modify_observability(const DaemonSharedState& state,
                          const std::function<void(ipc::ObservabilitySnapshot&)>& change);

ipc::ObservabilitySnapshot observability_snapshot(const DaemonSharedState& state);

// The number of the router's pending approvals; 0 without a router.
boost::asio::awaitable<std::size_t> pending_approvals_for_runner(DaemonSharedState state);

// Current values of the watch cells.
model::RunnerStatus runner_status(const DaemonSharedState& state);
std::optional<util::Uuid> in_flight_run(const DaemonSharedState& state);

// The one-runner configuration a runner's record is made from: the [daemon]
// and [cli] sections of `config`, only `runner` in the runner list, no
// [[workdir]] entries.
config::Config one_runner_config(const config::Config& config, const config::RunnerConfig& runner);

}  // namespace korvel::state
