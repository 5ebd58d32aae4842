// The loads that feed the App from outside the UI: the daemon's status,
// approvals and runs over IPC, and config.toml. Each runs off the UI task and
// posts exactly one result event.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/request.h"
#include "tui/app_event.h"
#include "tui/tui_tasks.h"

namespace korvel::async {
class Runtime;
}

namespace korvel::tui {

// The daemon as the UI asks it: one request on a fresh connection, answered
// through `done` exactly once, from any thread, with the data or the failure
// text.
class DaemonClient {
 public:
  template <typename T>
  using Done = std::function<void(Fetched<T>)>;
  virtual ~DaemonClient() = default;
  virtual void status_get(const std::filesystem::path& endpoint,
                          Done<ipc::StatusSnapshot> done) = 0;
  virtual void approvals_list(const std::filesystem::path& endpoint,
                              std::optional<std::string> runner,
                              Done<std::vector<ipc::ApprovalRecord>> done) = 0;
  virtual void runs_list(const std::filesystem::path& endpoint, std::optional<std::string> runner,
                         Done<std::vector<ipc::RunSummary>> done) = 0;
  // Succeeds on the daemon's "ack"; an error reply fails with the daemon's
  // reason.
  virtual void approvals_decide(const std::filesystem::path& endpoint,
                                ipc::request::ApprovalsDecide request,
                                Done<std::monostate> done) = 0;
};

// The client over the daemon's socket, its exchanges run as tasks of
// `runtime`. A reply of another kind than asked for (an error reply
// included) fails with "unexpected: " and the reply; each exchange is bounded.
std::shared_ptr<DaemonClient> ipc_daemon_client(async::Runtime& runtime);

// Runs file work off the UI task.
using BackgroundRunner = std::function<void(std::function<void()>)>;

class DaemonTasks : public TuiTasks {
 public:
  DaemonTasks(std::shared_ptr<DaemonClient> client, BackgroundRunner background)
      : client_(std::move(client)), background_(std::move(background)) {}
  void spawn_status_load(App& app) override;
  void spawn_approvals_load(App& app) override;
  void spawn_runs_load(App& app) override;
  // A missing config.toml is success without a Config.
  void spawn_config_load(App& app) override;
  // Sends the decision, then fetches the list afresh; the list arrives with
  // the daemon's refusal when it did not take the decision.
  void spawn_approval_decision(App& app, const ev::DecideApproval& decision,
                               std::optional<std::string> runner_name) override;
  // Sends `approvals_decide` with the id "__stop__", which the daemon takes
  // as a stop request; Quit follows whatever the answer (bounded like every
  // exchange, so a wedged daemon cannot keep the UI open).
  void spawn_stop_daemon(App& app) override;
  // The locked read-modify-write of config.toml with the draft's edits merged
  // in and the whole result validated; fails when the lock stays taken for
  // lock_wait.
  void spawn_config_save(App& app, const config::Config& draft,
                         const std::optional<config::Config>& base, bool keep_mine) override;
  void set_lock_wait(std::chrono::milliseconds wait) { lock_wait_ = wait; }

 private:
  std::shared_ptr<DaemonClient> client_;
  BackgroundRunner background_;
  std::chrono::milliseconds lock_wait_{3000};
};

}  // namespace korvel::tui
