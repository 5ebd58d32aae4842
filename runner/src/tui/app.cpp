/*
 * Keeps the terminal UI's selections in step with the data it holds, and draws whole frames from
 * that state. Lists remember their selection by key or id as well as by row, so it follows an
 * entry that moves when new data arrives. A change of tab or runner first updates the state and
 * the view concerned, then posts a refresh and schedules a frame. Drawing goes from the header
 * through the current tab's view to the footer, then lays the overlays over it in order; the
 * topmost one decides the cursor. The error banner and the footer shorten their text to the width
 * they get.
 */
#include "tui/app.h"

#include <algorithm>

#include "tui/kit/block.h"
#include "tui/kit/layout.h"
#include "tui/kit/paragraph.h"
#include "tui/kit/tabs.h"
#include "tui/settings_cards.h"
#include "util/path_text.h"
#include "util/text.h"

namespace korvel::tui {
namespace {

// `rows` must not be 0, or `rows - 1` wraps round; both callers return early on an empty list.
std::size_t clamp_index(std::optional<std::size_t> old, std::size_t rows) {
  return old ? std::min(*old, rows - 1) : 0;
}

// The cursor is taken from the text's character count, so it is set after the text.
TextInput input_at_end(std::string text, bool secret = false) {
  TextInput t{std::move(text), "", 0, secret};
  t.cursor = t.char_count();
  return t;
}

}  // namespace

// The titles stand in the order of the TuiTab values, which index them.
std::string_view tab_title(TuiTab t) {
  static constexpr std::string_view kTitles[] = {"General", "Runners", "Runs", "Approvals"};
  return kTitles[static_cast<std::size_t>(t)];
}

// The key wins over the row number: with "b" selected in row 1, a new list x, a, b selects row 2.
// If the key is gone, the selection stays at its row, or at the last one when the list got
// shorter, and takes that row's key, so the next call follows the new entry.
void KeyedListState::sync_by_key(const std::vector<std::string>& keys) {
  if (keys.empty()) {
    selected.reset();
    key.reset();
    offset = 0;
    return;
  }
  if (key) {
    auto it = std::find(keys.begin(), keys.end(), *key);
    if (it != keys.end()) {
      selected = static_cast<std::size_t>(it - keys.begin());
      return;
    }
  }
  selected = clamp_index(selected, keys.size());
  offset = std::min(offset, keys.size() - 1);
  key = keys[*selected];
}

// Moves up one row and wraps from the first to the last.
void KeyedListState::select_prev(const std::vector<std::string>& keys) {
  if (keys.empty()) {
    selected.reset();
    key.reset();
    return;
  }
  // No selection and row 0 both start from one past the end, which gives the last row. The `min`
  // below covers a row left over from a longer list: row 7 with 3 keys gives 2.
  const std::size_t from = selected && *selected != 0 ? *selected : keys.size();
  selected = std::min(from, keys.size()) - 1;
  key = keys[*selected];
}

void KeyedListState::select_next(const std::vector<std::string>& keys) {
  if (keys.empty()) {
    selected.reset();
    key.reset();
    return;
  }
  // The remainder wraps the last row to 0 and also brings a leftover row back into range: 7 with 3
  // keys gives 8 % 3 = 2.
  selected = selected ? (*selected + 1) % keys.size() : 0;
  key = keys[*selected];
}

// Same rule as sync_by_key, with the run's id as the key: a run that moved stays selected, and one
// that is gone hands the selection to whatever is now at its row or at the end.
void RunsViewState::on_data_changed(const std::vector<ipc::RunSummary>& runs) {
  if (runs.empty()) {
    selected.reset();
    offset = 0;
    run_id.reset();
    return;
  }
  if (run_id) {
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (runs[i].run_id == *run_id) {
        selected = i;
        return;
      }
    }
  }
  selected = clamp_index(selected, runs.size());
  offset = std::min(offset, runs.size() - 1);
  run_id = runs[*selected].run_id;
}

// A remembered name counts only while the draft still has a runner of that name; otherwise the
// first runner stands in. Empty only when there is no draft or it has no runners.
std::optional<std::string> selected_runner_name(const AppData& data) {
  if (!data.config_draft || data.config_draft->runner.empty()) return std::nullopt;
  const auto& runners = data.config_draft->runner;
  if (data.selected_runner) {
    for (const auto& r : runners) {
      if (r.name == *data.selected_runner) return r.name;
    }
  }
  return runners.front().name;
}

// Replaces a name that is no longer valid and keeps ipc_runner equal to selected_runner. Code that
// changes the selection has to end here, or the two drift apart.
void sync_selected_runner(AppData& data) {
  data.selected_runner = selected_runner_name(data);
  data.ipc_runner = data.selected_runner;
}

// An unknown name returns false and leaves the current selection as it was.
bool select_runner_by_name(AppData& data, const std::string& name) {
  if (!data.config_draft) return false;
  for (const auto& r : data.config_draft->runner) {
    if (r.name == name) {
      data.selected_runner = name;
      sync_selected_runner(data);
      return true;
    }
  }
  return false;
}

namespace {

// The one name of `id` among `runners`; none when none or several have it.
template <typename Runners>
std::optional<std::string> only_name_of(const Runners& runners, const util::Uuid& id, bool& seen) {
  std::optional<std::string> found;
  seen = false;
  for (const auto& r : runners) {
    if (r.runner_id != id) continue;
    // Returns with `seen` still true, so the caller can tell an id that several runners share from
    // one that none has; both give no name.
    if (seen) return std::nullopt;
    seen = true;
    found = r.name;
  }
  return found;
}

}  // namespace

// Asks the status first, then the draft, then the saved configuration. The first source that has
// the id settles the answer, even when it has it twice and so gives no name; a later source is not
// used to break the tie.
std::optional<std::string> runner_name_for_id(const AppData& data, const util::Uuid& id) {
  // A default id would match every runner whose own id is still unset.
  if (id == util::Uuid{}) return std::nullopt;
  bool seen = false;
  if (data.status) {
    auto name = only_name_of(data.status->runners, id, seen);
    if (seen) return name;
  }
  // The daemon is not answering, or does not report it: config.toml names
  // its runners too.
  for (const auto* config : {&data.config_draft, &data.config_saved}) {
    if (!*config) continue;
    auto name = only_name_of((*config)->runner, id, seen);
    if (seen) return name;
  }
  return std::nullopt;
}

// False until both configurations are loaded, as there is nothing to compare before that.
bool config_is_dirty(const AppData& data) {
  return data.config_saved && data.config_draft &&
         config_is_dirty(*data.config_saved, *data.config_draft);
}

RegisterForm new_register_form(const std::string& host_name) {
  RegisterForm f;
  f.cloud_url = input_at_end("http://localhost");
  f.token = TextInput{"", "paste enrollment token", 0, true};
  f.host_label = input_at_end(host_name);
  return f;
}

App tui_app_new(config::Paths paths, TuiTab initial_tab, AppEventSender events,
                FrameRequester frames, TabViews views) {
  App app;
  // Has to come before the next line, which moves `paths` away.
  app.data.socket_path = config::ipc_socket_path(paths);
  app.data.paths = std::move(paths);
  app.views = std::move(views);
  app.key_bindings = build_key_bindings();
  app.events = std::move(events);
  app.frames = std::move(frames);
  app.tab = initial_tab;
  return app;
}

// A reference into the app, so changes through it last: each tab keeps its own focus path while
// another is shown.
FocusPath& focus_path(App& app, TuiTab tab) { return app.focus_paths[tab]; }

// Choosing the tab already shown does nothing at all: approvals_jumped keeps its value and no
// refresh is posted.
void set_tui_tab(App& app, TuiTab tab) {
  if (app.tab == tab) return;
  app.tab = tab;
  // The user chose where to be: nothing is held back any more.
  app.data.approvals_jumped = false;
  // The view catches up with the data at hand first, so the next frame is right even before the
  // refresh brings anything newer.
  app.view(tab).on_data_changed(app.data);
  app.events.post(ev::Refresh{});
  app.frames.schedule_frame();
}

// Only posts the choice; on_select_runner makes the change. With fewer than two runners there is
// nowhere to go.
void select_runner_at_offset(App& app, int offset) {
  if (!app.data.config_draft || app.data.config_draft->runner.size() < 2) return;
  const auto& runners = app.data.config_draft->runner;
  const auto name = selected_runner_name(app.data);
  std::size_t current = 0;
  for (std::size_t i = 0; i < runners.size(); ++i) {
    if (name && runners[i].name == *name) current = i;
  }
  const auto count = static_cast<long>(runners.size());
  // C++ remainders keep the sign, so the count is added before the second one: from 0 by -1 with 3
  // runners, -1 + 3 gives 2, the last.
  const long next = ((static_cast<long>(current) + offset) % count + count) % count;
  app.events.post(ev::SelectRunner{static_cast<std::size_t>(next)});
}

// The index is checked against the draft as it is now, since the list may have become shorter
// after the event was posted.
void on_select_runner(App& app, std::size_t index) {
  if (!app.data.config_draft || index >= app.data.config_draft->runner.size()) return;
  app.data.selected_runner = app.data.config_draft->runner[index].name;
  sync_selected_runner(app.data);
  app.view(TuiTab::kRunners).on_data_changed(app.data);
  // The approvals list holds every runner's, so a change of runner changes
  // nothing in it: a request that arrives now rings and jumps as any other.
  app.events.post(ev::Refresh{});
  app.frames.schedule_frame();
}

// An unknown name still updates the view and draws a frame, but asks for no refresh, as the
// selection did not change.
void on_select_runner_by_name(App& app, const std::string& name) {
  const bool found = select_runner_by_name(app.data, name);
  app.view(TuiTab::kRunners).on_data_changed(app.data);
  if (found) app.events.post(ev::Refresh{});
  app.frames.schedule_frame();
}

// Both errors together read " ✗ first  ·  second", the configuration's before the status's.
std::optional<std::string> error_banner_text(const AppData& data) {
  std::string text;
  for (const auto* e : {&data.config_error, &data.status_error}) {
    if (!*e) continue;
    text += text.empty() ? " ✗ " : "  ·  ";
    text += **e;
  }
  if (text.empty()) return std::nullopt;
  // One line: later lines of a multi-line error are joined into it.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

namespace {

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // An empty `from` is found at every position, so the loop would not end.
  if (from.empty()) return;
  // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
  // again.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The banner in `width` columns. The folders of the two paths it may name
// go first (the socket's and config.toml's names stay); then its middle,
// so that what failed (its start) and why (its end) both show.
std::string fit_banner(std::string text, const AppData& data, std::size_t width) {
  if (kit::text_width(text) <= width) return text;
  const std::string socket = util::path_to_utf8(data.socket_path);
  // Before the configuration folder is removed: if the socket lies in that folder, its full path
  // would no longer be found afterwards.
  replace_all(text, socket, util::path_to_utf8(data.socket_path.filename()));
  std::string config_dir = util::path_to_utf8(data.paths.config_dir);
  // With the slash included, "config.toml" is left without one in front.
  if (!config_dir.empty() && config_dir.back() != '/') config_dir += '/';
  replace_all(text, config_dir, "");
  // Below 8 columns the text is returned even though it is too wide.
  if (kit::text_width(text) <= width || width < 8) return text;
  // A third goes to the start and the rest, less one column for the "…", to the end: 60 columns
  // give at most 20 for the start and then 39 for the end.
  const std::size_t head = width / 3;
  std::string start = kit::cut_to_width(text, head);
  // The longest end that fits beside the start and the mark.
  const std::size_t tail_room = width - kit::text_width(start) - 1;
  std::size_t from = text.size(), used = 0;
  // Walks back a character at a time and stops at the start's last byte, so the two parts never
  // overlap. Bytes of the form 10xxxxxx continue a UTF-8 character, so they are stepped over to
  // reach its first byte.
  while (from > start.size()) {
    std::size_t at = from - 1;
    while (at > start.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    const unsigned w = kit::char_width(util::decode_utf8_at(text, at).code_point);
    if (used + w > tail_room) break;
    used += w;
    from = at;
  }
  return start + "…" + text.substr(from);
}

}  // namespace

// The percentages must not exceed 100, or the margins go negative and wrap. Halving rounds down: a
// height of 55 gives margins of 22, 99 in all, and the split places the remainder.
kit::Rect centered_rect(std::uint16_t width_percent, std::uint16_t height_percent,
                        const kit::Rect& area) {
  const auto margin_h = static_cast<std::uint16_t>((100 - height_percent) / 2);
  const auto margin_w = static_cast<std::uint16_t>((100 - width_percent) / 2);
  const auto rows = kit::split(
      area, kit::Direction::kVertical,
      {kit::percentage(margin_h), kit::percentage(height_percent), kit::percentage(margin_h)});
  const auto cols = kit::split(
      rows[1], kit::Direction::kHorizontal,
      {kit::percentage(margin_w), kit::percentage(width_percent), kit::percentage(margin_w)});
  return cols[1];
}

kit::Rect centered_rect_at_least(std::uint16_t width_percent, std::uint16_t height_percent,
                                 std::uint16_t min_width, std::uint16_t min_height,
                                 const kit::Rect& area) {
  kit::Rect box = centered_rect(width_percent, height_percent, area);
  // The area wins over the minimum: a minimum of 100 columns in an area of 80 gives 80.
  const auto w = std::min<std::uint16_t>(std::max(box.width, min_width), area.width);
  const auto h = std::min<std::uint16_t>(std::max(box.height, min_height), area.height);
  if (w != box.width) {
    // Centered anew only when the size changed. 70 columns in an area of 80 start 5 columns in.
    box.x = static_cast<std::uint16_t>(area.x + (area.width - w) / 2);
    box.width = w;
  }
  if (h != box.height) {
    box.y = static_cast<std::uint16_t>(area.y + (area.height - h) / 2);
    box.height = h;
  }
  return box;
}

// The two added rows are for the top and bottom border; of the four added columns the side borders
// need two.
std::pair<std::uint16_t, std::uint16_t> boxed_size(const std::vector<kit::Line>& lines) {
  std::size_t widest = 0;
  for (const auto& l : lines) widest = std::max(widest, l.width());
  const auto clamp = [](std::size_t n) {
    // Without the limit a large count would wrap in 16 bits: 65540 would become 4 and the box
    // would nearly vanish.
    return static_cast<std::uint16_t>(std::min<std::size_t>(n, 0xFFFF));
  };
  return {clamp(widest + 4), clamp(lines.size() + 2)};
}

// Draws one frame, lower parts first. The counter and the time are set before anything is drawn,
// so the views see this frame's values.
void render_tui_frame(App& app, Frame& frame) {
  kit::Buffer& buf = frame.buffer;
  ++app.data.frames_drawn;
  app.data.frame_at = app.frames.now();
  const bool picker = app.data.config_draft && app.data.config_draft->runner.size() >= 2 &&
                      (app.tab == TuiTab::kRuns || app.tab == TuiTab::kApprovals);
  const std::optional<std::string> banner = error_banner_text(app.data);
  std::vector<kit::Constraint> cs{kit::length(3)};
  if (picker) cs.push_back(kit::length(3));
  cs.push_back(kit::min(0));
  if (banner) cs.push_back(kit::length(1));
  cs.push_back(kit::length(1));
  // The chunks are header, picker if shown, body, banner if shown, footer. Body is therefore
  // counted from the front, banner and footer from the back; a new row has to keep these positions
  // valid.
  const auto chunks = kit::split(frame.area, kit::Direction::kVertical, cs);
  const kit::Rect& header = chunks[0];
  const kit::Rect& body = chunks[picker ? 2 : 1];
  const kit::Rect& footer = chunks.back();
  if (banner) {
    const kit::Style red = kit::Style{kit::colors::kWhite, kit::colors::kRed, kit::effects::kBold};
    const std::string shown = fit_banner(*banner, app.data, chunks[chunks.size() - 2].width);
    kit::Paragraph{{kit::Line({kit::Span{shown, red}})}, red, std::nullopt, 0}.render(
        chunks[chunks.size() - 2], buf);
  }

  kit::Block header_block;
  header_block.title = kit::Line(" Korvel Runner ");
  header_block.render(header, buf);
  kit::Tabs tabs;
  for (std::size_t i = 0; i < kTabCount; ++i) {
    std::string title(tab_title(static_cast<TuiTab>(i)));
    // The count tells of approvals that arrived while the UI stayed where it
    // was; with the daemon not answering it is only what it last held.
    if (static_cast<TuiTab>(i) == TuiTab::kApprovals && !app.data.approvals.empty())
      title += app.data.approvals_stale ? " (stale)"
                                        : " (" + std::to_string(app.data.approvals.size()) + ")";
    tabs.titles.emplace_back(std::move(title));
  }
  tabs.selected = static_cast<std::size_t>(app.tab);
  tabs.highlight_style = kit::with_effects(kit::effects::kBold | kit::effects::kReversed);
  tabs.render(kit::Block::inner(header), buf);

  // Without the hook the picker's three rows stay reserved but empty.
  if (picker && app.hooks.render_runner_picker)
    app.hooks.render_runner_picker(chunks[1], buf, app.data);

  // A copy, so the view and the footer hints below work from the same path even if drawing changes
  // the stored one.
  const FocusPath path = focus_path(app, app.tab);
  app.current_view().render(body, buf, app.data, path);

  // The hints in the order shown, each with its rank in what a narrow
  // footer gives up first; help and exit are always there, so a user can
  // find the rest.
  std::vector<std::pair<std::string, int>> hints;
  if (path.empty()) {
    // The runner keys only where they act: the tabs of one runner, with a
    // second runner to go to.
    const bool runner_keys = app.tab != TuiTab::kGeneral && app.data.config_draft &&
                             app.data.config_draft->runner.size() >= 2;
    hints = {
        {" [1]General [2]Runners [3]Runs [4]Approvals", 9}, {"  ←/→ tabs", 0}, {"  ↓ enter", 3}};
    if (runner_keys) hints.emplace_back("  </> runner", 2);
    hints.emplace_back("  r refresh", 1);
  } else {
    std::string joined;
    for (const std::string& id : path) {
      if (!joined.empty()) joined += " › ";
      joined += id;
    }
    hints = {{" " + std::string(tab_title(app.tab)) + " › " + joined, 9},
             {"    ←/→/↑/↓ move", 0},
             {"  ↵ enter", 1},
             {"  Esc back", 2}};
  }
  // Why the last key did nothing takes the hints' place until the next key.
  if (app.data.input_notice) hints = {{" " + *app.data.input_notice, 9}};
  const std::string always = "  ?help  q exit ";
  const std::size_t saving_width = app.data.saving ? kit::text_width(" saving… ") : 0;
  // Compared before subtracting, as the unsigned difference would wrap on a very narrow footer.
  const std::size_t room = footer.width > saving_width + kit::text_width(always)
                               ? footer.width - saving_width - kit::text_width(always)
                               : 0;
  auto hints_width = [&] {
    std::size_t w = 0;
    for (const auto& h : hints) w += kit::text_width(h.first);
    return w;
  };
  // Gives up rank 0 first and stops as soon as the rest fits; rank 9 is not reached. 80 columns
  // leave 64 beside the help text: the tab hints without the runner keys take 73, and dropping "
  // ←/→ tabs" brings them to 63.
  for (int rank = 0; rank < 9 && hints_width() > room; ++rank) {
    std::erase_if(hints, [&](const auto& h) { return h.second == rank; });
  }
  std::string text;
  for (const auto& h : hints) text += h.first;
  // Still too wide: the tab list or the place is cut at its end.
  if (kit::text_width(text) > room) text = kit::cut_to_width(text, room > 1 ? room - 1 : 0) + "…";
  text += always;
  const kit::Style dim = kit::with_effects(kit::effects::kDim);
  kit::Line footer_line(
      {kit::Span{text, app.data.input_notice ? kit::fg(kit::colors::kYellow) : dim}});
  // A save may wait on the configuration lock: it shows from its start.
  if (app.data.saving)
    footer_line.spans.insert(footer_line.spans.begin(),
                             kit::Span{" saving… ", kit::fg(kit::colors::kYellow)});
  kit::Paragraph{{std::move(footer_line)}, dim, std::nullopt, 0}.render(footer, buf);

  // Later overlays cover earlier ones. With one open, the view's cursor is not used, even if the
  // top overlay has none.
  for (auto& layer : app.overlays) layer->render(frame.area, buf);
  const std::optional<CellPos> cursor = app.overlays.empty()
                                            ? app.current_view().cursor_position()
                                            : app.overlays.back()->cursor_position();
  if (cursor) frame.cursor = cursor;
  // A separate pass, so it runs only when every layer is drawn and the cursor is set.
  for (auto& layer : app.overlays) layer->after_render(frame);
}

// The slots follow the same order as the titles in tab_title.
TabViews default_tab_views() {
  TabViews v;
  v[0] = make_general_view();
  v[1] = make_runners_view();
  v[2] = make_runs_view();
  v[3] = make_approvals_view();
  return v;
}

}  // namespace korvel::tui
