// The steps of the main loop's app-event handling that need more than a few
// lines, one file per concern: what an approvals list brings (approval_events),
// and reading and saving config.toml (config_events). handle_app_event
// (app_event_handlers.h) dispatches to them.
#pragma once

#include "tui/app.h"
#include "tui/app_event.h"
#include "tui/tui_tasks.h"

namespace korvel::tui {

void on_approvals_loaded(App& app, ev::ApprovalsLoaded& e);

void on_config_loaded(App& app, ev::ConfigLoaded& e, TuiTasks& tasks);
// `w` and the conflict box's answers: checks, asks before a restart that
// fails work in flight, then starts the locked save.
void on_save_config(App& app, TuiTasks& tasks, bool keep_mine, bool restart_confirmed);
void on_config_saved(App& app, ev::ConfigSaved& e, TuiTasks& tasks);
void on_save_and_quit(App& app, TuiTasks& tasks, bool keep_mine);

}  // namespace korvel::tui
