#include "tui/main_loop.h"

#include <fmt/format.h>

#include <deque>
#include <random>

#include "config/config_file.h"
#include "config/validate.h"
#include "config/working_dir_check.h"
#include "platform/dirs.h"
#include "platform/hostname.h"
#include "platform/terminal.h"
#include "tui/add_runner_form.h"
#include "tui/config_merge.h"
#include "tui/confirm_modals.h"
#include "tui/console_keys.h"
#include "tui/key_router.h"
#include "tui/kit/input_decoder.h"
#include "util/text.h"

namespace korvel::tui {
namespace {

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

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

bool user_is_typing_or_answering(App& app) {
  if (!app.overlays.empty()) return true;
  const FocusPath path = focus_path(app, app.tab);
  return app.current_view().key_contexts(path) == std::vector<KeyContext>{KeyContext::kTextEntry};
}

// The configured name of the runner whose request is the first that was not
// pending before.
std::optional<std::string> runner_of_new_approval(const AppData& d,
                                                  const std::vector<ipc::ApprovalRecord>& list) {
  for (const ipc::ApprovalRecord& a : list) {
    const bool seen = std::any_of(d.approvals.begin(), d.approvals.end(), [&](const auto& old) {
      return old.approval_id == a.approval_id;
    });
    if (seen) continue;
    return runner_name_for_id(d, a.runner_id);
  }
  return std::nullopt;
}

bool has_new_approval(const std::vector<ipc::ApprovalRecord>& before,
                      const std::vector<ipc::ApprovalRecord>& now) {
  return std::any_of(now.begin(), now.end(), [&](const ipc::ApprovalRecord& a) {
    return std::none_of(before.begin(), before.end(),
                        [&](const auto& old) { return old.approval_id == a.approval_id; });
  });
}

bool lists(const std::vector<ipc::ApprovalRecord>& list, const std::string& id) {
  return std::any_of(list.begin(), list.end(),
                     [&](const ipc::ApprovalRecord& a) { return a.approval_id == id; });
}

// A refusal belongs to the request it answered. It goes when that request
// leaves the list, or when a request it did not answer arrives: shown any
// longer, it would read as the newer request's.
void settle_approval_error(AppData& d, const std::vector<ipc::ApprovalRecord>& list,
                           bool with_refusal) {
  if (!d.approval_error) return;
  ApprovalError& err = *d.approval_error;
  if (with_refusal) {
    err.listed = lists(list, err.approval_id);
    err.known.clear();
    for (const auto& a : list) err.known.push_back(a.approval_id);
    return;
  }
  const bool left = err.listed && !lists(list, err.approval_id);
  const bool newer = std::any_of(list.begin(), list.end(), [&](const ipc::ApprovalRecord& a) {
    return std::find(err.known.begin(), err.known.end(), a.approval_id) == err.known.end();
  });
  if (left || newer) d.approval_error.reset();
}

void on_approvals_loaded(App& app, ev::ApprovalsLoaded& e) {
  AppData& d = app.data;
  d.approvals_loading = false;
  if (e.after_decision) {
    d.approval_error.reset();
    if (e.refusal) d.approval_error = ApprovalError{e.approval_id, *e.refusal, false, {}};
  }
  if (auto* err = std::get_if<FetchError>(&e.result)) {
    d.status_error = "approvals: " + err->text;
  } else {
    auto& list = std::get<0>(e.result);
    // A new request is a new id: one resolved elsewhere and one new in the
    // same poll leave the count as it was.
    if (has_new_approval(d.approvals, list) && !d.suppress_approval_jump &&
        app.tab != TuiTab::kApprovals) {
      app.events.post(ev::Bell{});
      // Never while the user types or answers a box: the next key would
      // decide an approval they have not seen. The bell and the tab's count
      // tell them instead.
      if (!user_is_typing_or_answering(app)) {
        app.tab = TuiTab::kApprovals;
        // The list holds every runner's requests; the one that asked becomes
        // the selected runner, so that the views around it show its run.
        if (auto owner = runner_of_new_approval(d, list)) select_runner_by_name(d, *owner);
        app.view(TuiTab::kApprovals).on_data_changed(d);
        app.view(TuiTab::kRunners).on_data_changed(d);
        d.approvals_jumped = true;
      }
    }
    settle_approval_error(d, list, e.after_decision);
    d.approvals_seen = list.size();
    d.suppress_approval_jump = false;
    d.approvals = std::move(list);
    d.status_error.reset();
    app.view(TuiTab::kApprovals).on_data_changed(d);
  }
  app.frames.schedule_frame();
}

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

// The UI-task half of a save: the whole configuration is checked first (two
// runners of one name, overlapping folders, …), then written under the lock.
void on_save_config(App& app, TuiTasks& tasks, bool keep_mine = false,
                    bool restart_confirmed = true) {
  AppData& d = app.data;
  if (!d.config_draft) return;
  if (d.saving) return;  // one save at a time; its outcome is on the way
  // `w` restarts the service after the save: work in flight would fail, so
  // the user is asked first, as the stop box asks.
  if (const std::size_t busy = work_in_flight(d); busy > 0 && !restart_confirmed) {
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
  on_save_config(app, tasks, keep_mine);
}

// The input side of the loop: terminal bytes decoded, console records
// translated, into TuiEvents.
struct InputSide {
  kit::InputDecoder decoder;
  ConsoleKeyTranslator console;
  std::deque<TuiEvent> pending;
  bool ended = false;
  // When the held bytes are settled unless more input comes first.
  std::optional<Instant> settle_deadline;

  void feed(const std::string& bytes, Instant now) {
    take(decoder.feed(bytes));
    settle(now);
  }
  void settle(Instant now) {
    settle_deadline.reset();
    if (auto wait = decoder.settle_wait()) settle_deadline = now + *wait;
  }
  // Reads what the terminal has sent; marks the end of its stream.
  void read(platform::TerminalInput& in, int out_fd, Instant now) {
    auto got = in.read();
    if (!got) {
      ended = true;  // the stream has ended: keys stop, the loop goes on
      return;
    }
    if (!got->records.empty()) take_records(got->records, out_fd, now);
    if (!got->bytes.empty()) feed(got->bytes, now);
  }
  void take_records(const std::vector<platform::ConsoleRecord>& records, int out_fd, Instant now) {
    std::vector<kit::InputEvent> events;
    for (const platform::ConsoleRecord& r : records) {
      std::visit(Overloaded{
                     [&](const platform::ConsoleKey& k) { console.feed(k, decoder, events); },
                     [&](const platform::ConsoleResized&) {
                       take(std::exchange(events, {}));
                       if (auto size = platform::terminal_size(out_fd))
                         pending.push_back(TuiResize{size->cols, size->rows});
                     },
                     [&](const platform::ConsoleFocus& f) {
                       if (f.gained) {
                         events.push_back(kit::FocusGained{});
                       } else {
                         events.push_back(kit::FocusLost{});
                       }
                     },
                 },
                 r);
    }
    take(std::move(events));
    settle(now);
  }

  void take(std::vector<kit::InputEvent> events) {
    for (auto& e : events) {
      std::visit(Overloaded{
                     [&](kit::KeyEvent& k) {
                       if (k.kind != kit::KeyKind::kRelease) pending.push_back(TuiKey{k});
                     },
                     [&](kit::PasteEvent& p) { pending.push_back(TuiPaste{std::move(p.text)}); },
                     [&](kit::FocusGained&) { pending.push_back(TuiDraw{}); },
                     [&](kit::FocusLost&) {},
                     [&](kit::MouseEvent&) {},
                 },
                 e);
    }
  }
};

}  // namespace

std::filesystem::path TuiTasks::cache_dir() {
  if (auto home = platform::cache_home()) return *home / "korvel";
  return {};
}

std::string TuiTasks::host_name() { return platform::kernel_host_name().value_or("localhost"); }

Instant next_tick_after(Instant due, Instant taken) {
  if (taken - due > std::chrono::milliseconds(5)) return taken + kTickPeriod;
  return due + kTickPeriod;
}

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

Status run_tui(const config::Paths& paths, TuiTab start_tab, TuiOptions options) {
  const TerminalIo io = options.io;
  auto wake = platform::LoopWake::create();
  if (!wake) return wake.error();
  auto signals = platform::TerminalSignals::install();
  if (!signals) return signals.error();
  auto session = TuiSession::setup(io);
  if (!session) return std::move(session).error();
  auto terminal_input = platform::TerminalInput::open(io.in_fd);
  if (!terminal_input) return std::move(terminal_input).error();
  platform::TerminalInput& in = **terminal_input;
  if (options.stderr_file) (void)platform::redirect_stderr(*options.stderr_file);

  const platform::LoopWake* wake_ptr = &*wake;
  auto frame_queue =
      std::make_shared<FrameRequestQueue>(options.clock, [wake_ptr] { wake_ptr->wake(); });
  FrameRequester frames(frame_queue);
  auto event_queue = std::make_shared<AppEventQueue>([wake_ptr] { wake_ptr->wake(); });
  AppEventSender sender(event_queue);
  TuiTasks& tasks = *options.tasks;

  auto app =
      std::make_unique<App>(tui_app_new(paths, start_tab, sender, frames, options.make_views()));
  app->hooks = std::move(options.hooks);
  sender.post(ev::Refresh{});
  if (start_tab != TuiTab::kGeneral) app->view(start_tab).on_data_changed(app->data);
  frames.schedule_frame();

  const auto bell = [&] { (void)platform::write_all(io.out_fd, "\x07"); };
  FrameScheduler scheduler;
  InputSide input;
  Instant next_tick = options.clock();
  std::minstd_rand rng(std::random_device{}());
  std::optional<AppEvent> app_event;
  Status result;

  while (!app->should_quit) {
    for (Instant t : frame_queue->take()) scheduler.request(t);
    if (!app_event) app_event = event_queue->try_take();
    Instant now = options.clock();
    if (input.settle_deadline && now >= *input.settle_deadline) {
      // The input is quiet only if nothing is waiting to be read: the loop
      // may have been busy past the deadline while the rest of a paste (or
      // of a sequence) sat in the terminal.
      const platform::WaitHandle input_handle[] = {in.wait_handle()};
      auto waiting = input.ended
                         ? Result<std::vector<bool>>(std::vector<bool>{false})
                         : platform::wait_readable(input_handle, std::chrono::milliseconds(0));
      if (waiting && (*waiting)[0]) {
        input.read(in, io.out_fd, now);
        continue;
      }
      input.take(input.decoder.flush());
      input.settle_deadline.reset();
    }
    const bool draw_due = scheduler.deadline() && now >= *scheduler.deadline();
    const bool tui_ready = draw_due || !input.pending.empty();
    const bool tick_ready = now >= next_tick;
    if (!app_event && !tui_ready && !tick_ready) {
      Instant until = next_tick;
      if (scheduler.deadline()) until = std::min(until, *scheduler.deadline());
      if (input.settle_deadline) until = std::min(until, *input.settle_deadline);
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
      std::vector<platform::WaitHandle> handles{signals->wait_handle(), wake->wait_handle()};
      if (!input.ended) handles.push_back(in.wait_handle());
      auto ready = platform::wait_readable(handles, wait);
      if (!ready) {
        result = ready.error();
        break;
      }
      auto caught = signals->take();
      if (caught.stop) {
        result = Error("stopped by " + platform::signal_text(*caught.stop));
        break;
      }
      if (caught.suspend) {
        (*session)->suspend();
        platform::stop_self();
        // Continued (fg): SIGCONT may not have been seen yet.
        caught.resumed = true;
      }
      if (caught.resumed) {
        if (Status s = (*session)->resume(); !s) {
          result = std::move(s);
          break;
        }
        frames.schedule_frame();
      }
      if (caught.resized) {
        if (auto size = platform::terminal_size(io.out_fd))
          input.pending.push_back(TuiResize{size->cols, size->rows});
      }
      if ((*ready)[1]) wake->drain();
      if (!input.ended && (*ready)[2]) input.read(in, io.out_fd, options.clock());
      continue;
    }
    // Fair choice among the ready sources.
    std::vector<int> sources;
    if (app_event) sources.push_back(0);
    if (tui_ready) sources.push_back(1);
    if (tick_ready) sources.push_back(2);
    const int pick =
        sources[std::uniform_int_distribution<std::size_t>(0, sources.size() - 1)(rng)];
    if (pick == 0) {
      AppEvent e = std::move(*app_event);
      app_event.reset();
      handle_app_event(*app, std::move(e), tasks, bell);
    } else if (pick == 2) {
      next_tick = next_tick_after(next_tick, now);
      sender.post(ev::LoadAll{});
    } else if (draw_due) {
      scheduler.take_due(now);
      Status drawn = (*session)->terminal().draw([&](Frame& f) { render_tui_frame(*app, f); });
      if (!drawn) {
        result = std::move(drawn);
        break;
      }
    } else {
      TuiEvent e = std::move(input.pending.front());
      input.pending.pop_front();
      if (std::holds_alternative<TuiDraw>(e)) {
        frames.schedule_frame();
      } else {
        handle_tui_event(*app, e);
      }
    }
  }

  event_queue->close();
  frame_queue->close();
  app.reset();
  terminal_input->reset();
  session->reset();
  platform::restore_stderr();
  return result;
}

}  // namespace korvel::tui
