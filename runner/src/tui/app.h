// The App: everything the UI shows and the machinery the main loop, the key
// router and the renderer use. Owned and touched by the UI task alone;
// background tasks report through `events`.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/paths.h"
#include "tui/app_data.h"
#include "tui/app_event.h"
#include "tui/focus.h"
#include "tui/frame.h"
#include "tui/frame_requester.h"
#include "tui/key_bindings.h"
#include "tui/kit/styled_text.h"
#include "tui/overlay.h"
#include "tui/tab_view.h"
#include "tui/text_input.h"

namespace korvel::tui {

// List selection that follows its row by key when the list changes.
struct KeyedListState {
  std::optional<std::size_t> selected;
  std::size_t offset = 0;
  std::optional<std::string> key;

  void sync_by_key(const std::vector<std::string>& keys);
  void select_prev(const std::vector<std::string>& keys);
  void select_next(const std::vector<std::string>& keys);
};

RegisterForm new_register_form(const std::string& host_name);

// Hooks through which the views and layers that sit on top of this core plug
// in. Each may be left empty.
struct AppHooks {
  // The exit confirmation for the Quit action, given whether the draft has
  // unsaved edits. Without one, Quit ends the UI at once.
  std::function<std::unique_ptr<Overlay>(bool unsaved)> make_exit_confirm;
  // The stop-daemon confirmation for the StopDaemon action; without one the
  // action does nothing.
  std::function<std::unique_ptr<Overlay>()> make_stop_daemon_confirm;
  // The runner picker strip shown above the body on Runs and Approvals with
  // two or more runners.
  std::function<void(const kit::Rect&, kit::Buffer&, const AppData&)> render_runner_picker;
};

// The four tab views, in tab order.
using TabViews = std::array<std::unique_ptr<TabView>, kTabCount>;

struct App {
  AppData data;
  TabViews views;
  std::vector<std::unique_ptr<Overlay>> overlays;  // the last is on top
  KeyBindings key_bindings;
  AppEventSender events;
  FrameRequester frames;
  std::map<TuiTab, FocusPath> focus_paths;
  bool should_quit = false;
  TuiTab tab = TuiTab::kGeneral;
  AppHooks hooks;

  TabView& view(TuiTab t) { return *views[static_cast<std::size_t>(t)]; }
  TabView& current_view() { return view(tab); }
  ViewCtx view_ctx() {
    return ViewCtx{events, data, key_bindings, data.paths, frames, &focus_paths[tab]};
  }
};

// `views` must hold one view per tab; default_tab_views() gives the core's.
App tui_app_new(config::Paths paths, TuiTab initial_tab, AppEventSender events,
                FrameRequester frames, TabViews views);

// The tab's focus path, created empty the first time it is asked for.
FocusPath& focus_path(App& app, TuiTab tab);
// Switches tab (nothing when already there): the new view re-synchronises,
// Refresh is posted and a frame asked for.
void set_tui_tab(App& app, TuiTab tab);
// PrevRunner (-1) / NextRunner (+1): posts SelectRunner with the wrapped index
// when the draft has two or more runners.
void select_runner_at_offset(App& app, int offset);
// The handlers of SelectRunner and SelectRunnerByName.
void on_select_runner(App& app, std::size_t index);
void on_select_runner_by_name(App& app, const std::string& name);

// The one-line banner drawn above the footer while config.toml cannot be read
// or the daemon does not answer: both reasons, or none.
std::optional<std::string> error_banner_text(const AppData& data);

// The middle piece of `area` split (100-h)/2 %, h %, (100-h)/2 % vertically
// and the same with w horizontally.
kit::Rect centered_rect(std::uint16_t width_percent, std::uint16_t height_percent,
                        const kit::Rect& area);

// centered_rect, grown (still centred, at most to `area`) to at least
// min_width × min_height, so that a box always fits its text and its keys.
kit::Rect centered_rect_at_least(std::uint16_t width_percent, std::uint16_t height_percent,
                                 std::uint16_t min_width, std::uint16_t min_height,
                                 const kit::Rect& area);
// The box size `lines` need unwrapped: the widest line and the line count,
// plus the border and a column of room on each side.
std::pair<std::uint16_t, std::uint16_t> boxed_size(const std::vector<kit::Line>& lines);

// Lays out and draws one frame: header with tab bar, the runner picker when
// shown, the current tab's body, the footer, then the overlays bottom first.
void render_tui_frame(App& app, Frame& frame);

// The Runs tab's state: selection, scroll offset and the remembered run.
class RunsViewState {
 public:
  void on_data_changed(const std::vector<ipc::RunSummary>& runs);
  std::optional<std::size_t> selected;
  std::size_t offset = 0;
  std::optional<util::Uuid> run_id;
};

// The views of this core: Runs and Approvals with their focus trees and list
// state, General and Runners as bare frames for the views built on top.
TabViews default_tab_views();

// The General tab: service, connection and daemon-settings cards, and the
// start/stop/save keys.
std::unique_ptr<TabView> make_general_view();
// The Runners tab: the daemon's runners, the selected runner's settings cards,
// its live state, and the keys that save, add and remove runners.
std::unique_ptr<TabView> make_runners_view();
// The strip above Runs and Approvals that names the configured runners.
void render_runner_picker(const kit::Rect& area, kit::Buffer& buf, const AppData& data);
// "(none)", "in the future?", "{}s ago", "{}m {}s ago" or "{}h{}m ago".
std::string format_relative_time(const std::optional<util::Timestamp>& at, util::Timestamp now);
// The hooks of the full UI: the exit and stop-daemon confirmations and the picker.
AppHooks default_app_hooks();

// The Runs tab: the recent runs of the selected runner, one row each.
std::unique_ptr<TabView> make_runs_view();
// The Approvals tab: the pending approvals, the highlighted one in full, and
// the keys that answer it.
std::unique_ptr<TabView> make_approvals_view();

// UTC times as the views print them: "MM-DD HH:MM" and "HH:MM:SS".
std::string utc_month_day_minute(util::Timestamp t);
std::string utc_time_of_day(util::Timestamp t);

}  // namespace korvel::tui
