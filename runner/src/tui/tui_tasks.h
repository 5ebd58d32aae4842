// The slow work the main loop starts: each call returns at once and the work
// reports exactly once by posting its result event on app.data's behalf
// through app.events. The loop keeps the in-flight flags of the five loads,
// so an implementation is only called when no load of its kind is pending.
// Every method's default does nothing, so a UI without a daemon, or a test,
// overrides what it needs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tui/app_event.h"

namespace korvel::tui {

struct App;

class TuiTasks {
 public:
  virtual ~TuiTasks() = default;
  virtual void spawn_status_load(App&) {}
  virtual void spawn_approvals_load(App&) {}
  virtual void spawn_runs_load(App&) {}
  virtual void spawn_service_state_load(App&) {}
  virtual void spawn_config_load(App&) {}
  // Starts or stops the daemon's service; posts ServiceActionDone.
  virtual void spawn_service_action(App&, bool /*start*/) {}
  // Writes `draft` under the configuration lock, merging its edits (the
  // fields that differ from `base`) into what is on disk, the edits winning
  // over another writer's with keep_mine; posts ConfigSaved.
  virtual void spawn_config_save(App&, const config::Config& /*draft*/,
                                 const std::optional<config::Config>& /*base*/,
                                 bool /*keep_mine*/) {}
  // Restarts the service and waits for it; posts ActionReported.
  virtual void spawn_reload(App&) {}
  // Removes the runner (cloud, daemon, config.toml, its data), then reloads;
  // posts ActionReported.
  virtual void spawn_runner_removal(App&, const std::string& /*name*/) {}
  // With the register form's texts; posts RegistrationDone or RegistrationFailed.
  virtual void spawn_registration(App&) {}
  // Enrolls a runner with a one-time token; posts AddRunnerDone.
  virtual void spawn_add_runner(App&, const ev::SubmitAddRunner&) {}
  // Asks the daemon to stop, then posts Quit.
  virtual void spawn_stop_daemon(App&) {}
  // With copies of what the decision needs; `runner_name` is chosen by the loop.
  virtual void spawn_approval_decision(App&, const ev::DecideApproval&,
                                       std::optional<std::string> /*runner_name*/) {}
  // The machine's host name for the register and add-runner forms.
  virtual std::string host_name();
  // The folder a new runner's working directory defaults to when no runner
  // gives one: the user's cache folder's "korvel" (empty when there is no
  // cache folder).
  virtual std::filesystem::path cache_dir();
};

}  // namespace korvel::tui
