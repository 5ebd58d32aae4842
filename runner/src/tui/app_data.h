// The shared data of the App: what the tab views read and, through their
// handlers, may change. Only the UI task touches it; tasks get copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/paths.h"
#include "ipc/approval.h"
#include "ipc/run_summary.h"
#include "ipc/status_snapshot.h"
#include "tui/app_event.h"
#include "tui/text_input.h"
#include "util/time.h"

namespace korvel::tui {

// The register form of the General tab: three text inputs, the error line and
// the busy mark while its task runs.
struct RegisterForm {
  TextInput cloud_url, token, host_label;
  std::optional<std::string> status_line;
  bool submitting = false;
  std::optional<std::string> error;
};

// Why the daemon did not take a decision, and on which request.
struct ApprovalError {
  std::string approval_id;
  std::string text;
  bool listed = false;             // its request was still pending then
  std::vector<std::string> known;  // the requests pending then
};

// What a deciding key that came in one read with other input says: it did
// nothing, and the user may press it again.
inline constexpr const char* kKeyTypedWithAnother = "key ignored: typed with another";

struct AppData {
  config::Paths paths;
  std::filesystem::path socket_path;
  std::optional<std::string> ipc_runner;
  std::vector<ipc::RunSummary> runs;
  std::vector<ipc::ApprovalRecord> approvals;
  std::optional<ipc::StatusSnapshot> status;
  // What the draft was made from (read from disk, or last saved): the base
  // of the merge when the draft is saved.
  std::optional<config::Config> config_saved;
  std::optional<config::Config> config_draft;
  std::optional<std::string> save_error;
  std::optional<std::string> config_error;
  std::optional<ActionReport> action_report;
  std::optional<std::string> status_error;
  // Why the daemon did not take the last approval decision; cleared by the
  // next decision it takes, when its request leaves the list and when a
  // newer request arrives.
  std::optional<ApprovalError> approval_error;
  std::optional<std::string> service_state;
  std::optional<std::string> service_message;
  std::optional<std::string> selected_runner;
  std::uint64_t approvals_seen = 0;
  // Changes whenever `approvals` does (and only then): what a view made
  // from the list (a wrapped payload) stays good while it is the same.
  std::uint64_t approvals_generation = 0;
  // The frames drawn so far and when the last one was: what a view needs to
  // know that it was on screen, and since when.
  std::uint64_t frames_drawn = 0;
  // Why the last key, or input, did nothing: shown in the footer until the
  // next key.
  std::optional<std::string> input_notice;
  std::chrono::steady_clock::time_point frame_at{};
  // The last approvals fetch failed (the daemon is stopped or does not
  // answer): `approvals` is what it held when it last answered, shown as
  // such and not offered for a decision.
  bool approvals_stale = false;
  bool status_loading = false;
  bool approvals_loading = false;
  bool runs_loading = false;
  bool service_loading = false;
  bool config_loading = false;
  bool suppress_approval_jump = false;
  // Save & Exit is in flight: the UI ends when its save succeeds.
  bool quit_after_save = false;
  // A save of config.toml is in flight (shown at once: it may wait on the
  // lock another process holds).
  bool saving = false;
  // The UI switched to Approvals by itself: the next key that would answer an
  // approval only focuses the list.
  bool approvals_jumped = false;
  // The General tab's register form, while config.toml is missing.
  std::optional<RegisterForm> register_form;
  // The wall clock the relative times are measured against.
  std::function<util::Timestamp()> now = [] {
    return util::Timestamp::from_system(std::chrono::system_clock::now());
  };
};

// The runner the UI is pointed at: the draft's runner named selected_runner,
// else its first runner; none without a draft or runners.
std::optional<std::string> selected_runner_name(const AppData& data);
// selected_runner and ipc_runner both become selected_runner_name().
void sync_selected_runner(AppData& data);
// Selects the draft's runner of exactly that name; false (nothing changed)
// when there is none.
bool select_runner_by_name(AppData& data, const std::string& name);
// The name of the runner with this id: the daemon's, else (no status, or a
// runner it does not report) config.toml's; none for the nil id or when no
// runner (or more than one) has it.
std::optional<std::string> runner_name_for_id(const AppData& data, const util::Uuid& id);
// True when both configurations are present and differ.
bool config_is_dirty(const AppData& data);

}  // namespace korvel::tui
