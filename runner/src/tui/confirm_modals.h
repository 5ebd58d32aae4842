// The modal questions asked before something that cannot be taken back:
// leaving the UI, stopping the daemon, removing a runner.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "tui/overlay.h"

namespace korvel::tui {

// Save & Exit / Discard & Exit / Cancel with unsaved edits, else Yes / No.
std::unique_ptr<Overlay> make_exit_confirm(bool unsaved);
// "y" posts StopDaemon (the loop asks the daemon to stop, then quits).
std::unique_ptr<Overlay> make_stop_daemon_confirm();
// "y" posts SaveConfig, confirmed: the save's restart fails `in_flight`
// runs and chat turns.
std::unique_ptr<Overlay> make_restart_confirm(std::size_t in_flight, bool keep_mine);
// After a save refused by a conflict (`reason`): "k" saves again with the
// edits winning, "t" discards them and reloads the file; with `quit` (Save &
// Exit) either then ends the UI.
std::unique_ptr<Overlay> make_save_conflict_prompt(std::string reason, bool quit);
// "y" posts RemoveRunner with the name.
std::unique_ptr<Overlay> make_remove_runner_confirm(std::string name);

}  // namespace korvel::tui
