// The modal questions asked before something that cannot be taken back:
// leaving the UI, stopping the daemon, removing a runner.
#pragma once

#include <memory>
#include <string>

#include "tui/overlay.h"

namespace korvel::tui {

// Save & Exit / Discard & Exit / Cancel with unsaved edits, else Yes / No.
std::unique_ptr<Overlay> make_exit_confirm(bool unsaved);
// "y" posts StopDaemon (the loop asks the daemon to stop, then quits).
std::unique_ptr<Overlay> make_stop_daemon_confirm();
// "y" posts RemoveRunner with the name.
std::unique_ptr<Overlay> make_remove_runner_confirm(std::string name);

}  // namespace korvel::tui
