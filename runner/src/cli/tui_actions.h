// The terminal UI's tasks that change the machine: the service's start, stop
// and reload, runner removal, and the two token enrollments. They sit here
// because they use the command handlers' own steps (URL check, removal,
// enrollment error texts); the UI sees them only through tui::TuiTasks.
#pragma once

#include <memory>

#include "service/reload.h"
#include "tui/daemon_tasks.h"

namespace korvel::async {
class Runtime;
}

namespace korvel::cli {

struct TuiActionOptions {
  service::ReloadTiming reload_timing{};
  std::chrono::milliseconds cloud_timeout{60000};
};

std::shared_ptr<tui::TuiTasks> make_tui_action_tasks(async::Runtime& runtime,
                                                     TuiActionOptions options = {});

}  // namespace korvel::cli
