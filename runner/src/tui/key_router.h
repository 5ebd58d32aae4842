// Where every key, paste and resize goes: the top modal layer, the focus tree
// of the current tab, the tab's own handler, and last the key table.
#pragma once

#include "tui/app.h"
#include "tui/key_bindings.h"
#include "tui/tui_event.h"

namespace korvel::tui {

// Key, Paste or Resize (Draw is the loop's own). Returns whether the event was
// used; nothing fails.
bool handle_tui_event(App& app, const TuiEvent& event);
void handle_tui_key(App& app, const kit::KeyEvent& key);
void dispatch_tui_action(App& app, const TuiAction& action);

}  // namespace korvel::tui
