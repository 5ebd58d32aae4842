#include "tui/app_event_handlers.h"

#include <utility>

#include "tui/add_runner_form.h"
#include "tui/app_event_steps.h"
#include "tui/overloaded.h"

namespace korvel::tui {
namespace {

void start_status_load(App& app, TuiTasks& t) {
  if (std::exchange(app.data.status_loading, true)) return;
  t.spawn_status_load(app);
}
void start_approvals_load(App& app, TuiTasks& t) {
  if (std::exchange(app.data.approvals_loading, true)) return;
  t.spawn_approvals_load(app);
}
void start_runs_load(App& app, TuiTasks& t) {
  if (std::exchange(app.data.runs_loading, true)) return;
  t.spawn_runs_load(app);
}
void start_service_state_load(App& app, TuiTasks& t) {
  if (std::exchange(app.data.service_loading, true)) return;
  t.spawn_service_state_load(app);
}
void start_config_load(App& app, TuiTasks& t) {
  if (std::exchange(app.data.config_loading, true)) return;
  t.spawn_config_load(app);
}

void load_all(App& app, TuiTasks& t) {
  start_status_load(app, t);
  start_approvals_load(app, t);
  start_service_state_load(app, t);
  start_config_load(app, t);
  if (app.tab == TuiTab::kRuns) start_runs_load(app, t);
}

}  // namespace

void handle_app_event(App& app, AppEvent event, TuiTasks& tasks,
                      const std::function<void()>& bell) {
  AppData& d = app.data;
  std::visit(
      Overloaded{
          [&](ev::Quit&) { app.should_quit = true; },
          [&](ev::LoadAll&) { load_all(app, tasks); },
          [&](ev::Bell&) { bell(); },
          [&](ev::StatusLoaded& e) {
            d.status_loading = false;
            if (auto* err = std::get_if<FetchError>(&e.result)) {
              d.status.reset();
              d.status_error = "status: " + err->text;
            } else {
              d.status = std::move(std::get<0>(e.result));
              d.status_error.reset();
            }
            app.view(TuiTab::kRunners).on_data_changed(d);
            app.frames.schedule_frame();
          },
          [&](ev::ApprovalsLoaded& e) { on_approvals_loaded(app, e); },
          [&](ev::RunsLoaded& e) {
            d.runs_loading = false;
            if (auto* runs = std::get_if<0>(&e.result)) {
              d.runs = std::move(*runs);
              app.view(TuiTab::kRuns).on_data_changed(d);
            }
            app.frames.schedule_frame();
          },
          [&](ev::ServiceStateLoaded& e) {
            d.service_loading = false;
            if (auto* err = std::get_if<FetchError>(&e.result)) {
              d.service_state = "error: " + err->text;
            } else {
              const std::string& s = std::get<0>(e.result);
              d.service_state = s.empty() ? "unknown" : s;
            }
            app.frames.schedule_frame();
          },
          [&](ev::ConfigLoaded& e) { on_config_loaded(app, e, tasks); },
          [&](ev::OpenOverlay& e) {
            if (e.overlay) app.overlays.push_back(std::move(e.overlay));
            app.frames.schedule_frame();
          },
          [&](ev::CloseOverlay&) {
            if (!app.overlays.empty()) app.overlays.pop_back();
            app.frames.schedule_frame();
          },
          [&](ev::DecideApproval& e) {
            // The approval's own runner; without one known (no id, or no
            // status yet) the daemon looks for the approval in every runner.
            std::optional<std::string> runner = runner_name_for_id(d, e.runner_id);
            d.approvals_loading = true;
            tasks.spawn_approval_decision(app, e, runner);
          },
          [&](ev::StartService&) {
            d.service_message = "starting service…";
            tasks.spawn_service_action(app, true);
            app.frames.schedule_frame();
          },
          [&](ev::StopService&) {
            d.service_message = "stopping service…";
            tasks.spawn_service_action(app, false);
            app.frames.schedule_frame();
          },
          [&](ev::ServiceActionDone& e) {
            d.service_message = std::move(e.text);
            app.events.post(ev::Refresh{});
            app.frames.schedule_frame();
          },
          [&](ev::Refresh&) {
            d.status_loading = d.approvals_loading = d.runs_loading = d.service_loading =
                d.config_loading = false;
            load_all(app, tasks);
          },
          [&](ev::SubmitRegistration&) {
            // One registration at a time: a second Enter on " Connecting… "
            // would enroll a second runner with the same token.
            if (!d.register_form || d.register_form->submitting) return;
            d.register_form->submitting = true;
            d.register_form->error.reset();
            tasks.spawn_registration(app);
            app.frames.schedule_frame();
          },
          [&](ev::RegistrationDone& e) {
            d.action_report = e.report;
            if (e.report.ok) {
              d.config_saved = e.config;
              d.config_draft = std::move(e.config);
              d.config_error.reset();
              sync_selected_runner(d);
              app.data.register_form.reset();
              app.view(TuiTab::kRunners).on_data_changed(d);
            } else if (app.data.register_form) {
              app.data.register_form->submitting = false;
              app.data.register_form->error =
                  "service did not reach cloud-connected state — check footer banner for detail";
            }
            app.events.post(ev::Refresh{});
            app.frames.schedule_frame();
          },
          [&](ev::RegistrationFailed& e) {
            if (app.data.register_form) {
              app.data.register_form->submitting = false;
              if (e.text) app.data.register_form->error = std::move(e.text);
            }
            app.frames.schedule_frame();
          },
          [&](ev::RemoveRunner& e) { tasks.spawn_runner_removal(app, e.name); },
          [&](ev::SaveConfig& e) { on_save_config(app, tasks, e.keep_mine, e.restart_confirmed); },
          [&](ev::ConfigSaved& e) { on_config_saved(app, e, tasks); },
          [&](ev::SaveAndQuit& e) { on_save_and_quit(app, tasks, e.keep_mine); },
          [&](ev::DiscardEdits&) {
            if (d.config_saved) d.config_draft = d.config_saved;
            d.save_error.reset();
            app.view(TuiTab::kRunners).on_data_changed(d);
            // The draft is clean now, so the reload takes in what the file
            // holds (another writer's values too).
            app.events.post(ev::Refresh{});
            app.frames.schedule_frame();
          },
          [&](ev::ActionReported& e) {
            d.action_report = std::move(e.report);
            app.events.post(ev::Refresh{});
            app.frames.schedule_frame();
          },
          [&](ev::SelectRunner& e) { on_select_runner(app, e.index); },
          [&](ev::SelectRunnerByName& e) { on_select_runner_by_name(app, e.name); },
          [&](ev::OpenAddRunner&) {
            // Never the shared temporary folder: another user could plant a
            // repository there before the runner first uses it.
            std::filesystem::path cache = tasks.cache_dir();
            if (cache.empty()) cache = d.paths.data_dir / "cache";
            app.overlays.push_back(
                make_add_runner_form(tasks.host_name(), add_runner_default_dir(d, cache)));
            app.frames.schedule_frame();
          },
          [&](ev::SubmitAddRunner& e) { tasks.spawn_add_runner(app, e); },
          [&](ev::AddRunnerDone& e) {
            d.action_report = std::move(e.report);
            // Only the form that asked closes; another layer opened over it
            // meanwhile stays.
            for (auto it = app.overlays.rbegin(); it != app.overlays.rend(); ++it) {
              if ((*it)->ends_with_enrollment()) {
                app.overlays.erase(std::next(it).base());
                break;
              }
            }
            app.events.post(ev::Refresh{});
            app.frames.schedule_frame();
          },
          [&](ev::StopDaemon&) { tasks.spawn_stop_daemon(app); },
      },
      event);
}

}  // namespace korvel::tui
