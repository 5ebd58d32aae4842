// The main loop's handling of one app event: the loads it starts, what each
// result changes in the App, the actions it hands to tasks.
#pragma once

#include <functional>

#include "tui/app.h"
#include "tui/app_event.h"
#include "tui/tui_tasks.h"

namespace korvel::tui {

// Applies `event` to the App (exposed for headless tests). `bell` rings the
// terminal bell.
void handle_app_event(App& app, AppEvent event, TuiTasks& tasks, const std::function<void()>& bell);

}  // namespace korvel::tui
