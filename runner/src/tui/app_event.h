// The messages of the app-event channel: what handlers and background tasks
// post for the main loop to apply, one at a time, in arrival order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/config.h"
#include "ipc/approval.h"
#include "ipc/run_summary.h"
#include "ipc/status_snapshot.h"
#include "model/wire_types.h"
#include "util/uuid.h"

namespace korvel::tui {

class Overlay;

// The outcome of an action that changes the service (a reload, a runner
// removal, an enrollment), shown with "✓" or "✗" before the headline.
struct ActionReport {
  std::string headline;
  std::string service_state;
  std::optional<std::string> detail;
  bool ok = false;
  bool operator==(const ActionReport&) const = default;
};

// The failure of a load, as the text the UI shows.
struct FetchError {
  std::string text;
  bool operator==(const FetchError&) const = default;
};
// Success with a value, or the failure.
template <typename T>
using Fetched = std::variant<T, FetchError>;

namespace ev {
struct Quit {};
struct LoadAll {};
struct Bell {};
struct StatusLoaded {
  Fetched<ipc::StatusSnapshot> result;
};
struct ApprovalsLoaded {
  explicit ApprovalsLoaded(Fetched<std::vector<ipc::ApprovalRecord>> r) : result(std::move(r)) {}
  // The list that follows a decision, with why the daemon did not take it
  // (none when it did).
  ApprovalsLoaded(Fetched<std::vector<ipc::ApprovalRecord>> r, std::optional<std::string> why,
                  std::string decided = {})
      : result(std::move(r)),
        after_decision(true),
        refusal(std::move(why)),
        approval_id(std::move(decided)) {}
  Fetched<std::vector<ipc::ApprovalRecord>> result;
  bool after_decision = false;
  std::optional<std::string> refusal;
  std::string approval_id;  // the request decided on
};
struct RunsLoaded {
  Fetched<std::vector<ipc::RunSummary>> result;
};
struct ServiceStateLoaded {
  Fetched<std::string> result;
};
struct ConfigLoaded {
  Fetched<std::optional<config::Config>> result;
};
struct OpenOverlay {
  std::unique_ptr<Overlay> overlay;
};
struct CloseOverlay {};
struct DecideApproval {
  std::string approval_id;
  util::Uuid runner_id;  // nil when the approval names no runner
  model::ApprovalDecision decision;
};
struct StartService {};
struct StopService {};
struct ServiceActionDone {
  std::string text;
};
struct Refresh {};
struct SubmitRegistration {};
struct RegistrationDone {
  ActionReport report;
  config::Config config;
};
struct RegistrationFailed {
  std::optional<std::string> text;
};
struct RemoveRunner {
  std::string name;
};
struct SaveConfig {
  // The user chose their edits over another writer's (the conflict box).
  bool keep_mine = false;
  // The user was told which runs the restart after the save fails.
  bool restart_confirmed = false;
};
struct SaveAndQuit {
  bool keep_mine = false;
};
struct DiscardEdits {};
struct ActionReported {
  ActionReport report;
};
struct SelectRunner {
  std::size_t index;
};
struct SelectRunnerByName {
  std::string name;
};
// The Runners tab's `a`: the loop opens the add-runner form.
struct OpenAddRunner {};
// A valid add-runner submission, its texts trimmed.
struct SubmitAddRunner {
  std::string token;
  std::string host_label;
  std::string working_dir;
};
// The enrollment's outcome; the form that started it closes.
struct AddRunnerDone {
  ActionReport report;
};
// The stop-daemon confirmation answered yes.
struct StopDaemon {};
// The locked write of the draft: the configuration as written (the draft's
// edits merged into what was on disk), or why nothing was written.
struct ConfigSaved {
  Fetched<config::Config> result;
  config::Config sent;  // the draft as it was when the save started
  bool conflict = false;
  // Runners removed meanwhile whose edits a keep-mine save left out.
  std::vector<std::string> dropped = {};
  // The file's configuration differs from what it was before the save.
  bool changed = true;
  // It differs in what the daemon reads (config/daemon_reads.h): only then
  // is the service restarted.
  bool daemon_changed = true;
};
}  // namespace ev

using AppEvent = std::variant<
    ev::Quit, ev::LoadAll, ev::Bell, ev::StatusLoaded, ev::ApprovalsLoaded, ev::RunsLoaded,
    ev::ServiceStateLoaded, ev::ConfigLoaded, ev::OpenOverlay, ev::CloseOverlay, ev::DecideApproval,
    ev::StartService, ev::StopService, ev::ServiceActionDone, ev::Refresh, ev::SubmitRegistration,
    ev::RegistrationDone, ev::RegistrationFailed, ev::RemoveRunner, ev::SaveConfig, ev::SaveAndQuit,
    ev::DiscardEdits, ev::ActionReported, ev::SelectRunner, ev::SelectRunnerByName,
    ev::OpenAddRunner, ev::SubmitAddRunner, ev::AddRunnerDone, ev::StopDaemon, ev::ConfigSaved>;

// The unbounded channel behind the senders. Thread-safe: background tasks post
// from any thread; the loop takes on its own.
class AppEventQueue {
 public:
  explicit AppEventQueue(std::function<void()> wake = {}) : wake_(std::move(wake)) {}
  // False (and the event dropped) once the loop has closed the channel.
  bool post(AppEvent e);
  std::optional<AppEvent> try_take();
  // Once it returns, `wake` is neither running nor called again.
  void close();

 private:
  std::function<void()> wake_;
  std::mutex m_;
  std::deque<AppEvent> q_;
  bool closed_ = false;
};

// A copyable sender.
class AppEventSender {
 public:
  AppEventSender() = default;
  explicit AppEventSender(std::shared_ptr<AppEventQueue> q) : q_(std::move(q)) {}
  bool post(AppEvent e) const { return q_ && q_->post(std::move(e)); }

 private:
  std::shared_ptr<AppEventQueue> q_;
};

}  // namespace korvel::tui
