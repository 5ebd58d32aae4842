// The Runners tab: the runners the daemon reports, the selected runner's
// settings cards with their editor, its live state, and the picker strip the
// Runs and Approvals tabs show.
#include <fmt/format.h>

#include <algorithm>

#include "tui/app.h"
#include "tui/confirm_modals.h"
#include "tui/kit/block.h"
#include "tui/kit/layout.h"
#include "tui/kit/list.h"
#include "tui/kit/paragraph.h"
#include "tui/settings_cards.h"
#include "tui/view_parts.h"
#include "util/text.h"

namespace korvel::tui {
namespace {

namespace colors = kit::colors;
namespace fx = kit::effects;

std::string pad_right(std::string s, std::size_t width) {
  const std::size_t w = kit::text_width(s);
  if (w < width) s.append(width - w, ' ');
  return s;
}

void boxed_text(const kit::Rect& area, kit::Buffer& buf, const kit::Block& block,
                std::vector<kit::Line> lines, std::optional<kit::Wrap> wrap) {
  block.render(area, buf);
  kit::Paragraph{std::move(lines), {}, wrap, 0}.render(kit::Block::inner(area), buf);
}

std::pair<std::string_view, std::uint8_t> status_word(ipc::RunnerStatus s) {
  switch (s) {
    case ipc::RunnerStatus::Idle:
      return {"Idle", colors::kGreen};
    case ipc::RunnerStatus::Busy:
      return {"Busy", colors::kYellow};
    case ipc::RunnerStatus::Reconnecting:
      return {"Reconnecting", colors::kDarkGrey};
    case ipc::RunnerStatus::Ended:
      return {"Ended", colors::kRed};
    case ipc::RunnerStatus::Disconnected:
      return {"Disconnected", colors::kDarkGrey};
    default:
      return {"AwaitingReauth", colors::kDarkGrey};
  }
}

std::size_t runner_position(const AppData& data) {
  const auto name = selected_runner_name(data);
  if (!name || !data.config_draft) return 0;
  const auto& runners = data.config_draft->runner;
  for (std::size_t i = 0; i < runners.size(); ++i) {
    if (runners[i].name == *name) return i;
  }
  return 0;
}

// The daemon's runners are joined to config.toml's by runner id, never by
// name: a name edited in the file (by hand, before the daemon reloads) names
// another runner, or none, while the id stays.
std::optional<std::size_t> draft_index_of(const AppData& data, const util::Uuid& id) {
  if (!data.config_draft) return std::nullopt;
  const auto& configured = data.config_draft->runner;
  for (std::size_t i = 0; i < configured.size(); ++i) {
    if (configured[i].runner_id == id) return i;
  }
  return std::nullopt;
}

// The id of the selected runner (selected_runner_name's, in the draft).
std::optional<util::Uuid> selected_runner_id(const AppData& data) {
  const auto name = selected_runner_name(data);
  if (!name || !data.config_draft) return std::nullopt;
  for (const auto& r : data.config_draft->runner) {
    if (r.name == *name) return r.runner_id;
  }
  return std::nullopt;
}

// The daemon's runners in config.toml's order, the order of the picker and
// of Alt+N; runners the file does not hold (yet) follow in the daemon's order.
std::vector<const ipc::RunnerStatusSnapshot*> listed_runners(const AppData& data) {
  std::vector<const ipc::RunnerStatusSnapshot*> out;
  if (!data.status) return out;
  for (const auto& r : data.status->runners) out.push_back(&r);
  const std::size_t unknown = data.config_draft ? data.config_draft->runner.size() : 0;
  auto rank = [&](const ipc::RunnerStatusSnapshot* r) {
    return draft_index_of(data, r->runner_id).value_or(unknown);
  };
  std::stable_sort(out.begin(), out.end(), [&](auto* a, auto* b) { return rank(a) < rank(b); });
  return out;
}

// The list's keys: the listed runners' ids.
std::vector<std::string> listed_keys(const AppData& data) {
  std::vector<std::string> keys;
  for (const auto* r : listed_runners(data)) keys.push_back(r->runner_id.to_string());
  return keys;
}

const ipc::RunnerStatusSnapshot* reported_runner(const AppData& data, const std::string& key) {
  if (!data.status) return nullptr;
  for (const auto& r : data.status->runners) {
    if (r.runner_id.to_string() == key) return &r;
  }
  return nullptr;
}

kit::Line live_state_row(const std::string& label, std::string value) {
  return kit::Line({kit::Span{pad_right(label, 11) + " ", kit::fg(colors::kCyan)},
                    kit::Span{std::move(value), {}}});
}

bool is_down_key(const kit::KeyEvent& k) {
  return k.code == kit::KeyCode::kDown || (k.code == kit::KeyCode::kChar && k.ch == U'j');
}
bool is_up_key(const kit::KeyEvent& k) {
  return k.code == kit::KeyCode::kUp || (k.code == kit::KeyCode::kChar && k.ch == U'k');
}
bool plain_char(const kit::KeyEvent& k, char32_t c) {
  return k.code == kit::KeyCode::kChar && k.ch == c && (k.modifiers & kit::mods::kControl) == 0;
}

class RunnersTabView : public TabView {
 public:
  TuiTab tab() const override { return TuiTab::kRunners; }

  void render(const kit::Rect& area, kit::Buffer& buf, const AppData& data,
              const FocusPath& focus) override {
    if (!data.config_draft && data.config_error) {
      // The file is there: its runners are too, only unread.
      boxed_text(area, buf, titled_box(" Runners ", false),
                 {styled_line("config.toml cannot be read:",
                              kit::Style{colors::kRed, std::nullopt, fx::kBold}),
                  styled_line(*data.config_error, kit::fg(colors::kRed)), kit::Line(""),
                  kit::Line("Its runners show here once it reads again.")},
                 kit::Wrap{true});
      return;
    }
    if (!data.config_draft) {
      const kit::Style bold_yellow{colors::kYellow, std::nullopt, fx::kBold};
      boxed_text(area, buf, titled_box(" Runners ", false),
                 {styled_line("No runners configured yet.", bold_yellow), kit::Line(""),
                  kit::Line("Open the General tab (press [1]) to register this machine with the "
                            "cloud."),
                  kit::Line("Once registered, runners will appear here.")},
                 kit::Wrap{true});
      return;
    }
    const auto rows = kit::split(area, kit::Direction::kVertical, {kit::min(8), kit::length(3)});
    const auto cols =
        kit::split(rows[0], kit::Direction::kHorizontal, {kit::length(36), kit::min(40)});
    // The Status box grows (up to 8 rows, from the live-state box below) to
    // show every line it has: why a save or an add failed is its last line.
    std::vector<kit::Line> status = settings_status_lines(
        edit_.has_value(), lost_edit_ ? lost_edit_ : data.save_error, data.action_report);
    const std::uint16_t inner_width = cols[1].width > 2 ? cols[1].width - 2 : 0;
    const std::size_t wanted = kit::wrap_lines(status, inner_width, kit::Wrap{true}).size() + 2;
    const auto status_height = static_cast<std::uint16_t>(std::clamp<std::size_t>(wanted, 5, 8));
    const auto right =
        kit::split(cols[1], kit::Direction::kVertical,
                   {kit::min(static_cast<std::uint16_t>(3 + status_height)), kit::length(11)});
    const auto settings =
        kit::split(right[0], kit::Direction::kVertical, {kit::min(0), kit::length(status_height)});
    render_list(cols[0], buf, data, focus_is(focus, "runner_list"));
    render_settings(settings[0], buf, data, focus);
    boxed_text(settings[1], buf, titled_box(" Status ", false), std::move(status), kit::Wrap{true});
    render_live_state(right[1], buf, data, focus_is(focus, "live_state"));
    kit::Line controls({kit::Span{"[d] remove", kit::fg(colors::kRed)},
                        kit::Span{"   ←/→ card   ↑/↓ list   ↵ edit   [w] save   [r] refresh", {}}});
    boxed_text(rows[1], buf, titled_box(" Controls ", focus_is(focus, "hotkeys")),
               {std::move(controls)}, std::nullopt);
  }

  std::vector<FocusNode> focus_tree(const ViewCtx& ctx) const override {
    std::vector<FocusNode> fields;
    const auto& draft = ctx.data.config_draft;
    if (draft && !draft->runner.empty()) {
      const auto& runner = draft->runner[runner_position(ctx.data)];
      for (FieldId id : runner_fields(runner.agent.kind))
        fields.push_back(FocusNode::leaf(field_focus_id(id), static_cast<unsigned>(id), true));
    }
    const bool has_fields = !fields.empty();
    return {FocusNode::leaf("runner_list", 0, true),
            FocusNode::group("settings", 0, has_fields, std::move(fields)),
            FocusNode::leaf("live_state", 0, false), FocusNode::leaf("hotkeys", 0, false)};
  }

  bool activate(std::string_view id, ViewCtx& ctx) override {
    const auto field = parse_field_id(id);
    if (!field || !selected_runner_name(ctx.data)) return false;
    const std::size_t pos = runner_position(ctx.data);
    config::Config& draft = *ctx.data.config_draft;
    ctx.data.save_error.reset();
    switch (field_kind(*field)) {
      case FieldKind::kBool:
      case FieldKind::kEnum:
        if (field_kind(*field) == FieldKind::kEnum) {
          cycle_enum_field(draft, *field, pos);
        } else {
          config::RunnerConfig& r = draft.runner[pos];
          bool& flag =
              *field == FieldId::kAutoReadonly ? r.approval_policy.auto_approve_readonly_shell
              : *field == FieldId::kAutoWrites ? r.approval_policy.auto_approve_workspace_writes
                                               : r.approval_policy.auto_approve_network;
          flag = !flag;
        }
        break;
      case FieldKind::kText:
      case FieldKind::kNumber: {
        TextInput input{field_text(draft, *field, pos), "", 0, false};
        input.cursor = input.char_count();
        edit_ = std::move(input);
        editing_field_ = *field;
        editing_runner_ = draft.runner[pos].runner_id;
        editing_name_ = draft.runner[pos].name;
        lost_edit_.reset();
        break;
      }
    }
    ctx.frames.schedule_frame();
    return true;
  }

  bool handle_key(const kit::KeyEvent& k, ViewCtx& ctx) override {
    if (k.kind == kit::KeyKind::kRelease) return true;
    if (edit_) {
      handle_edit_key(k, ctx);
      ctx.frames.schedule_frame();
      return false;
    }
    const bool on_list = ctx.focus && focus_is(*ctx.focus, "runner_list");
    if (on_list && (is_down_key(k) || is_up_key(k))) {
      const auto keys = listed_keys(ctx.data);
      if (is_down_key(k)) {
        list_.select_next(keys);
      } else {
        list_.select_prev(keys);
      }
      // The row's runner in config.toml becomes the selected one; a runner
      // the file does not hold cannot be, and the cursor goes back.
      const ipc::RunnerStatusSnapshot* r =
          list_.key ? reported_runner(ctx.data, *list_.key) : nullptr;
      if (auto at = r ? draft_index_of(ctx.data, r->runner_id) : std::nullopt) {
        ctx.events.post(ev::SelectRunner{*at});
      } else if (list_.key) {
        on_data_changed(ctx.data);
      }
      ctx.frames.schedule_frame();
      return false;
    }
    if (k.code == kit::KeyCode::kChar && k.ch == U'w') {
      // The save restarts the service: a key pressed by itself only.
      if (k.alone) {
        ctx.events.post(ev::SaveConfig{});
      } else {
        ctx.data.input_notice = kKeyTypedWithAnother;
        ctx.frames.schedule_frame();
      }
      return false;
    }
    if (plain_char(k, U'd')) {
      auto name = selected_runner_name(ctx.data);
      if (!name && list_.key) {
        if (const auto* r = reported_runner(ctx.data, *list_.key)) name = r->name;
      }
      if (name) ctx.events.post(ev::OpenOverlay{make_remove_runner_confirm(*name)});
      return false;
    }
    if (plain_char(k, U'a')) {
      ctx.events.post(ev::OpenAddRunner{});
      return false;
    }
    return true;
  }

  bool handle_paste(std::string_view text) override {
    if (!edit_) return false;
    insert_str(*edit_, text);
    return true;
  }

  std::vector<KeyContext> key_contexts(const FocusPath&) const override {
    if (edit_) return {KeyContext::kTextEntry};
    return {KeyContext::kList};
  }

  void on_data_changed(const AppData& data) override {
    // Another writer removed the runner whose field is being edited: the
    // editor closes rather than type into whichever runner took its place.
    if (edit_ && editing_field_ && (!data.config_draft || !draft_position(*data.config_draft)))
      lose_edit(*editing_field_);
    const auto keys = listed_keys(data);
    if (const auto selected = selected_runner_id(data)) {
      auto it = std::find(keys.begin(), keys.end(), selected->to_string());
      if (it != keys.end()) {
        list_.selected = static_cast<std::size_t>(it - keys.begin());
        list_.key = *it;
        return;
      }
    }
    list_.sync_by_key(keys);
  }

 private:
  void handle_edit_key(const kit::KeyEvent& k, ViewCtx& ctx) {
    if (!text_input_handle_key(*edit_, k)) return;
    if (k.code == kit::KeyCode::kEsc) {
      edit_.reset();
      editing_field_.reset();
      ctx.data.save_error.reset();
      return;
    }
    if (k.code != kit::KeyCode::kEnter) return;
    TextInput typed = std::move(*edit_);
    const FieldId field = *editing_field_;
    edit_.reset();
    editing_field_.reset();
    if (!ctx.data.config_draft) return;
    // The edit belongs to the runner it was opened on, wherever that runner
    // now sits in the list; gone, nothing is written.
    const std::optional<std::size_t> found = draft_position(*ctx.data.config_draft);
    if (!found) {
      lose_edit(field);
      return;
    }
    const std::size_t pos = *found;
    Status done = commit_field_edit(*ctx.data.config_draft, field, typed.text, pos);
    if (!done) {
      ctx.data.save_error = done.error().message();
      edit_ = std::move(typed);
      editing_field_ = field;
      return;
    }
    ctx.data.save_error.reset();
    // A renamed runner stays the selected one (the daemon keeps serving it
    // under its old name until the save, so the IPC name is left alone).
    if (field == FieldId::kRunnerName) ctx.data.selected_runner = typed.text;
  }

  void render_list(const kit::Rect& area, kit::Buffer& buf, const AppData& data, bool focused) {
    if (!data.status || data.status->runners.empty()) {
      boxed_text(area, buf, titled_box(" Runners ", false),
                 {styled_line("Daemon up but no runners reported yet — check the General tab.",
                              kit::fg(colors::kDarkGrey))},
                 kit::Wrap{true});
      return;
    }
    const auto runners = listed_runners(data);
    const std::size_t current = list_.selected ? std::min(*list_.selected, runners.size() - 1) : 0;
    // The column is narrow: what a glance needs (name, state, approvals)
    // comes first, in columns as wide as their widest entry; the project
    // comes last and is what the border cuts.
    auto word_of = [](const ipc::RunnerStatusSnapshot& r) {
      // A runner whose session ended for good is no longer in any link state.
      return r.end_reason ? std::pair<std::string_view, std::uint8_t>{"Ended", colors::kRed}
                          : status_word(r.status);
    };
    std::size_t name_width = 0, word_width = 0, approvals_width = 0;
    for (const auto* r : runners) {
      name_width = std::max(name_width, kit::text_width(r->name));
      word_width = std::max(word_width, word_of(*r).first.size());
      if (r->approvals_pending != 0)
        approvals_width =
            std::max(approvals_width, fmt::format("approvals={}", r->approvals_pending).size());
    }
    name_width = std::min<std::size_t>(name_width, 16);
    kit::List list;
    list.highlight_style = kit::with_effects(fx::kReversed);
    for (std::size_t i = 0; i < runners.size(); ++i) {
      const auto& r = *runners[i];
      const auto [word, color] = word_of(r);
      std::string name = r.name;
      if (kit::text_width(name) > name_width) name = kit::cut_to_width(name, name_width - 1) + "…";
      std::vector<kit::Span> spans{
          kit::Span{i == current ? "▶ " : "  ", kit::fg(colors::kCyan)},
          kit::Span{pad_right(std::move(name), name_width) + " ",
                    kit::Style{colors::kWhite, std::nullopt, fx::kBold}},
          kit::Span{pad_right(std::string(word), word_width) + " ", kit::fg(color)}};
      if (approvals_width != 0) {
        const std::string count =
            r.approvals_pending != 0 ? fmt::format("approvals={}", r.approvals_pending) : "";
        spans.push_back(
            kit::Span{pad_right(count, approvals_width) + " ", kit::fg(colors::kYellow)});
      }
      spans.push_back(
          kit::Span{"project=" + r.project_slug.value_or("(no project)"), kit::fg(colors::kCyan)});
      list.items.emplace_back(std::move(spans));
    }
    kit::Block block =
        titled_box(fmt::format(" Runners ({}/{}) ", current + 1, runners.size()), focused);
    block.render(area, buf);
    list_view_.selected = current;
    list.render(kit::Block::inner(area), buf, list_view_);
  }

  void render_settings(const kit::Rect& area, kit::Buffer& buf, const AppData& data,
                       const FocusPath& focus) {
    const config::Config& draft = *data.config_draft;
    if (draft.runner.empty()) {
      kit::Block block = titled_box(" Settings (selected runner) ", false);
      block.render(area, buf);
      const kit::Rect inner = kit::Block::inner(area);
      const std::vector<kit::Line> lines{
          kit::Line(""), styled_line("No selected runner", kit::with_effects(fx::kBold)),
          kit::Line(""),
          styled_line("Run `korvel runner add --project <PROJECT>` to register a runner.",
                      kit::with_effects(fx::kDim))};
      // Centred: each wrapped row placed in the middle of the box.
      const auto wrapped = kit::wrap_lines(lines, inner.width, kit::Wrap{false});
      for (std::size_t i = 0; i < wrapped.size() && i < inner.height; ++i) {
        const std::size_t w = wrapped[i].width();
        const auto x = static_cast<std::uint16_t>(
            inner.x + (inner.width - std::min<std::size_t>(w, inner.width)) / 2);
        kit::draw_line(buf, x, static_cast<std::uint16_t>(inner.y + i), wrapped[i], inner.width);
      }
      return;
    }
    const std::size_t pos = runner_position(data);
    FieldId focused = FieldId::kRunnerName;
    if (!focus.empty()) {
      if (auto f = parse_field_id(focus.back())) focused = *f;
    }
    const bool clean = data.config_saved && !config_is_dirty(*data.config_saved, draft);
    const bool in_settings = focus_within(focus, "settings");
    const char* mark = in_settings && !focus_is(focus, "settings") ? "* " : "";
    const std::string title = clean ? fmt::format(" Settings (selected runner) {}", mark)
                                    : fmt::format(" Settings (selected runner) [unsaved] {}", mark);
    kit::Block block = titled_box(title, in_settings);
    block.render(area, buf);
    const kit::Rect inner = kit::Block::inner(area);
    // More of the value being typed than the box can hold is never drawn, so
    // only that much of it, around the cursor, is laid out.
    std::optional<std::string> edit_text;
    if (edit_)
      edit_text =
          with_cursor_mark(edit_->text, edit_->cursor, std::size_t{inner.width} * inner.height);
    std::vector<kit::Line> lines =
        render_settings_cards(draft, data.config_saved, focused, pos, edit_text);
    const std::uint16_t scroll = settings_scroll(lines, inner);
    kit::Paragraph{std::move(lines), {}, kit::Wrap{false}, scroll}.render(inner, buf);
  }

  // The cards are much taller than the box on a small terminal (at 100x30 it
  // shows five rows), so the box scrolls just far enough to keep the focused
  // row, with the whole of its wrapped value, on screen; otherwise moving down
  // the fields would edit rows the user cannot see.
  static std::uint16_t settings_scroll(const std::vector<kit::Line>& lines,
                                       const kit::Rect& inner) {
    if (inner.height == 0 || inner.width == 0) return 0;
    const auto focused = std::find_if(lines.begin(), lines.end(), [](const kit::Line& l) {
      return !l.spans.empty() && l.spans.front().text == kFocusedRowMarker;
    });
    if (focused == lines.end()) return 0;
    const std::size_t first =
        kit::wrap_lines({lines.begin(), focused}, inner.width, kit::Wrap{false}).size();
    const std::size_t end =
        kit::wrap_lines({lines.begin(), focused + 1}, inner.width, kit::Wrap{false}).size();
    const std::size_t below = end > inner.height ? end - inner.height : 0;
    return static_cast<std::uint16_t>(std::min(below, first));
  }

  void render_live_state(const kit::Rect& area, kit::Buffer& buf, const AppData& data,
                         bool focused) {
    const kit::Style grey = kit::fg(colors::kDarkGrey);
    // The selected runner's own entry, by id; without one (no config.toml
    // runners), the list's.
    const ipc::RunnerStatusSnapshot* found = nullptr;
    if (const auto id = selected_runner_id(data)) {
      found = reported_runner(data, id->to_string());
    } else if (list_.key) {
      found = reported_runner(data, *list_.key);
    }
    std::vector<kit::Line> lines;
    if (!found) {
      lines.push_back(
          styled_line("(no live state — daemon idle or runner not yet reported)", grey));
    } else {
      const util::Timestamp now = data.now();
      if (found->end_reason) lines.push_back(live_state_row("Ended", *found->end_reason));
      lines.push_back(live_state_row(
          "Pod", found->pod_id ? found->pod_id->to_string() : std::string("(unassigned)")));
      lines.push_back(
          live_state_row("Heartbeat", format_relative_time(found->last_heartbeat, now)));
      lines.push_back(live_state_row(
          "Current run",
          found->current_run
              ? fmt::format("{} ({}) · {} events", found->current_run->run_id.to_string(),
                            found->current_run->status, found->current_run->events)
              : std::string(found->chat_turns.empty() ? "(idle)" : "(none)")));
      for (const util::Uuid& session : found->chat_turns)
        lines.push_back(live_state_row("Chat turn", "session " + session.to_string()));
      if (!found->observability) {
        lines.push_back(
            styled_line("(observability disabled — set agent_observability_v1=true to surface "
                        "tokens/turns/last event)",
                        grey));
      } else {
        const auto& o = *found->observability;
        lines.push_back(live_state_row("Last event",
                                       o.last_event_kind && o.last_event_at
                                           ? fmt::format("{}  ({})", *o.last_event_kind,
                                                         format_relative_time(o.last_event_at, now))
                                           : std::string("(none)")));
        if (o.last_event_summary)
          lines.push_back(kit::Line(
              {kit::Span{std::string(12, ' '), {}}, kit::Span{*o.last_event_summary, grey}}));
        lines.push_back(live_state_row(
            "Turns", o.turn_count ? std::to_string(*o.turn_count) : std::string("—")));
        lines.push_back(live_state_row(
            "Tokens", o.tokens ? fmt::format("in={} out={} total={}", o.tokens->input,
                                             o.tokens->output, o.tokens->total)
                               : std::string("—")));
        std::string agent = "—";
        if (o.agent_pid) {
          agent = fmt::format("pid {}", *o.agent_pid);
          if (o.agent_subprocess_alive)
            agent += *o.agent_subprocess_alive ? " · alive" : " · exited";
        }
        lines.push_back(live_state_row("Agent", agent));
      }
    }
    boxed_text(area, buf, titled_box(" Live state ", focused), std::move(lines), kit::Wrap{true});
  }

  std::optional<std::size_t> draft_position(const config::Config& draft) const {
    for (std::size_t i = 0; i < draft.runner.size(); ++i) {
      if (draft.runner[i].runner_id == editing_runner_) return i;
    }
    return std::nullopt;
  }
  void lose_edit(FieldId field) {
    lost_edit_ = fmt::format("runner {} was removed meanwhile: the edit of {} was not applied",
                             editing_name_, field_focus_id(field) + 6);
    edit_.reset();
    editing_field_.reset();
  }

  KeyedListState list_;
  kit::ListState list_view_;
  std::optional<TextInput> edit_;
  std::optional<FieldId> editing_field_;
  // The runner the open editor belongs to.
  util::Uuid editing_runner_{};
  std::string editing_name_;
  // Why the last edit was dropped; shown until the next edit.
  std::optional<std::string> lost_edit_;
};

}  // namespace

std::string format_relative_time(const std::optional<util::Timestamp>& at, util::Timestamp now) {
  if (!at) return "(none)";
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *at).count();
  if (elapsed < 0) return "in the future?";
  if (elapsed < 60) return fmt::format("{}s ago", elapsed);
  if (elapsed < 3600) return fmt::format("{}m {}s ago", elapsed / 60, elapsed % 60);
  return fmt::format("{}h{}m ago", elapsed / 3600, (elapsed % 3600) / 60);
}

void render_runner_picker(const kit::Rect& area, kit::Buffer& buf, const AppData& data) {
  if (!data.config_draft || data.config_draft->runner.size() < 2) return;
  const auto& runners = data.config_draft->runner;
  const std::size_t current = runner_position(data);
  std::vector<kit::Span> spans;
  for (std::size_t i = 0; i < runners.size(); ++i) {
    const kit::Style s = i == current ? kit::Style{colors::kBlack, colors::kCyan, fx::kBold}
                                      : kit::fg(colors::kGrey);
    spans.push_back(kit::Span{fmt::format(" {}. {} ", i + 1, runners[i].name), s});
    spans.push_back(kit::Span{"  ", {}});
  }
  spans.push_back(kit::Span{"   [<] prev  [>] next  [Alt+1..9] jump", kit::with_effects(fx::kDim)});
  kit::Block block =
      titled_box(fmt::format(" Runners ({}/{}) ", current + 1, runners.size()), false);
  boxed_text(area, buf, block, {kit::Line(std::move(spans))}, std::nullopt);
}

std::unique_ptr<TabView> make_runners_view() { return std::make_unique<RunnersTabView>(); }

}  // namespace korvel::tui
