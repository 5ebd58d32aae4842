// The slow work the main loop starts: each call returns at once and the work
// reports exactly once by posting its result event on app.data's behalf
// through app.events. The loop keeps the in-flight flags of the five loads,
// so an implementation is only called when no load of its kind is pending.
// Every method's default does nothing, so a UI without a daemon, or a test,
// overrides what it needs.
#pragma once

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
  virtual void spawn_service_action(App&, bool /*start*/) {}
  virtual void save_and_reload(App&) {}
  virtual void spawn_runner_removal(App&, const std::string& /*name*/) {}
  virtual void spawn_registration(App&) {}
  // With copies of what the decision needs; `runner_name` is chosen by the loop.
  virtual void spawn_approval_decision(App&, const ev::DecideApproval&,
                                       std::optional<std::string> /*runner_name*/) {}
  // Writes the configuration on the UI task (SaveAndQuit). The default fails.
  virtual Status save_config_now(App&, const config::Config&);
  // The machine's host name for the register form.
  virtual std::string host_name();
};

}  // namespace korvel::tui
