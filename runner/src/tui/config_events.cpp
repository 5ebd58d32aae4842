#include <fmt/format.h>

#include "config/daemon_reads.h"
#include "config/validate.h"
#include "config/working_dir_check.h"
#include "tui/app_event_steps.h"
#include "tui/config_merge.h"
#include "tui/confirm_modals.h"
#include "util/text.h"

namespace korvel::tui {
namespace {

// A working directory typed here must not lie in a runner's data folder; one
// the file already had is left to its owner (refusing it would block every
// other edit).
Status check_edited_working_dirs(const AppData& d) {
  for (const config::RunnerConfig& r : d.config_draft->runner) {
    bool unchanged = false;
    if (d.config_saved) {
      for (const config::RunnerConfig& before : d.config_saved->runner) {
        if (before.runner_id == r.runner_id)
          unchanged = before.workspace.working_dir == r.workspace.working_dir;
      }
    }
    if (unchanged) continue;
    if (Status s = config::check_outside_runner_data(d.paths, *d.config_draft,
                                                     r.workspace.working_dir, r.runner_id);
        !s)
      return s;
  }
  return {};
}

// Runs and chat turns the daemon has in hand, which its restart fails.
std::size_t work_in_flight(const AppData& d) {
  if (!d.status) return 0;
  std::size_t n = 0;
  for (const auto& r : d.status->runners) n += (r.current_run ? 1 : 0) + r.chat_turns.size();
  return n;
}

}  // namespace

void on_config_loaded(App& app, ev::ConfigLoaded& e, TuiTasks& tasks) {
  AppData& d = app.data;
  d.config_loading = false;
  if (auto* err = std::get_if<FetchError>(&e.result)) {
    // config_saved stays: it is the base the draft's edits are told apart
    // by. Another writer may leave the file unreadable or empty for a moment
    // (an editor writing in place); without the base, the next good read
    // would take the draft for clean and replace it, edits and all.
    d.config_error = err->text;
  } else if (auto& cfg = std::get<0>(e.result)) {
    // config_saved is the base the draft was made from. A draft without edits
    // follows the file. A draft with edits keeps them on top of the file's
    // current values: the fields the user did not touch take what another
    // writer wrote, and the file becomes the new base. When the other writer
    // changed a field the user edited too, draft and base stay as they are, so
    // that the save reports the conflict instead of either value winning
    // unseen.
    const bool clean = !d.config_draft || !d.config_saved || *d.config_draft == *d.config_saved;
    if (clean) {
      d.config_saved = *cfg;
      d.config_draft = std::move(*cfg);
    } else {
      config::Config rebased = *cfg;
      if (merge_draft_into(rebased, *d.config_draft, d.config_saved)) {
        d.config_saved = std::move(*cfg);
        d.config_draft = std::move(rebased);
      }
    }
    d.config_error.reset();
    sync_selected_runner(d);
    app.data.register_form.reset();
  } else {
    d.config_saved.reset();
    d.config_draft.reset();
    d.config_error.reset();
    if (!app.data.register_form) app.data.register_form = new_register_form(tasks.host_name());
  }
  app.view(TuiTab::kRunners).on_data_changed(d);
  app.frames.schedule_frame();
}

// The UI-task half of a save: the whole configuration is checked first (two
// runners of one name, overlapping folders, …), then written under the lock.
void on_save_config(App& app, TuiTasks& tasks, bool keep_mine, bool restart_confirmed) {
  AppData& d = app.data;
  if (!d.config_draft) return;
  if (d.saving) return;  // one save at a time; its outcome is on the way
  // Nothing edited is nothing to save, and no reason to restart the service
  // and fail the work it has in hand.
  if (d.config_saved && *d.config_draft == *d.config_saved && !keep_mine) {
    if (std::exchange(d.quit_after_save, false)) {
      app.should_quit = true;
      return;
    }
    d.input_notice = "nothing to save: the service keeps running";
    app.frames.schedule_frame();
    return;
  }
  // `w` restarts the service after a save that changes what the daemon
  // reads: work in flight would fail, so the user is asked first, as the
  // stop box asks. Edits of what the daemon does not read restart nothing.
  const bool restarts =
      !d.config_saved || config::daemon_reads_differ(*d.config_saved, *d.config_draft);
  if (const std::size_t busy = work_in_flight(d); busy > 0 && restarts && !restart_confirmed) {
    app.overlays.push_back(make_restart_confirm(busy, keep_mine));
    app.frames.schedule_frame();
    return;
  }
  Status checked;
  if (auto invalid = config::validate_config(*d.config_draft)) {
    checked = config::invalid_config_error(*invalid);
  } else {
    checked = check_edited_working_dirs(d);
  }
  if (!checked) {
    d.save_error = "save failed: " + checked.error().full();
    d.quit_after_save = false;
    app.frames.schedule_frame();
    return;
  }
  d.saving = true;
  d.save_error.reset();
  tasks.spawn_config_save(app, *d.config_draft, d.config_saved, keep_mine);
  app.frames.schedule_frame();
}

void on_config_saved(App& app, ev::ConfigSaved& e, TuiTasks& tasks) {
  AppData& d = app.data;
  d.saving = false;
  if (auto* err = std::get_if<FetchError>(&e.result)) {
    // The UI stays, with the reason. A conflict keeps draft and base and asks
    // which side wins: the box's answers save again or take the file in.
    d.save_error = "save failed: " + err->text;
    const bool quit = std::exchange(d.quit_after_save, false);
    if (e.conflict) app.overlays.push_back(make_save_conflict_prompt(err->text, quit));
    app.frames.schedule_frame();
    return;
  }
  config::Config& saved = std::get<0>(e.result);
  if (d.config_draft && *d.config_draft == e.sent) {
    d.config_draft = saved;
  } else if (d.config_draft) {
    // Edits made while the save ran stay in the draft, on top of what was
    // written.
    config::Config rebased = saved;
    if (merge_draft_into(rebased, *d.config_draft, e.sent)) d.config_draft = std::move(rebased);
  }
  d.config_saved = std::move(saved);
  d.save_error.reset();
  if (!e.dropped.empty()) {
    std::string names;
    for (const std::string& n : e.dropped) names += (names.empty() ? "" : ", ") + util::quoted(n);
    d.save_error = fmt::format(
        "saved without the edits of runner {}: removed from config.toml "
        "meanwhile",
        names);
  }
  sync_selected_runner(d);
  app.view(TuiTab::kRunners).on_data_changed(d);
  if (std::exchange(d.quit_after_save, false)) {
    app.should_quit = true;
    return;
  }
  // What the file held already (another writer made the same edits): the
  // daemon has nothing new to take, and its runs go on.
  if (!e.changed) {
    d.input_notice = "config.toml already held these settings: the service keeps running";
    app.frames.schedule_frame();
    return;
  }
  if (!e.daemon_changed) {
    // A daemon that is not running is not started for settings it does not
    // read either.
    d.input_notice = d.status
                         ? "saved; nothing the daemon reads changed: the service keeps running"
                         : "saved; nothing the daemon reads changed: the service was not started";
    app.frames.schedule_frame();
    return;
  }
  tasks.spawn_reload(app);
  app.frames.schedule_frame();
}

// Save & Exit: the same locked merge and checks as `w`; the UI ends only once
// the file is written (ConfigSaved), and stays with the error otherwise.
void on_save_and_quit(App& app, TuiTasks& tasks, bool keep_mine) {
  if (!app.data.config_draft) {
    app.should_quit = true;
    return;
  }
  if (app.data.saving) return;
  app.data.quit_after_save = true;
  on_save_config(app, tasks, keep_mine, true);
}

}  // namespace korvel::tui
