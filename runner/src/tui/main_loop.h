// `korvel tui`: the session, the App and the loop that applies app events,
// terminal events and the 500 ms tick one at a time on the calling thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/paths.h"
#include "tui/app.h"
#include "tui/app_event_handlers.h"
#include "tui/frame_requester.h"
#include "tui/terminal_session.h"
#include "tui/tui_tasks.h"
#include "util/result.h"

namespace korvel::tui {

inline constexpr std::chrono::milliseconds kTickPeriod{500};

struct TuiOptions {
  TerminalIo io{};
  Clock clock = [] { return std::chrono::steady_clock::now(); };
  std::function<TabViews()> make_views = default_tab_views;
  AppHooks hooks = default_app_hooks();
  std::shared_ptr<TuiTasks> tasks = std::make_shared<TuiTasks>();
  // Standard error goes here while the UI runs (nothing written by the rest of
  // the program may garble the screen); none leaves it alone.
  std::optional<std::string> stderr_file{};
};

// Runs until the user quits, a frame fails to draw, or SIGTERM/SIGHUP/SIGINT
// arrives ("stopped by SIGTERM"); the console is given back in every case.
Status run_tui(const config::Paths& paths, TuiTab start_tab, TuiOptions options);

// The tick rule: a tick taken more than 5 ms late makes the next one due a
// period after it was taken, otherwise a period after it was due.
Instant next_tick_after(Instant due, Instant taken);

}  // namespace korvel::tui
