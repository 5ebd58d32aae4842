// The General tab: the daemon's scheduled task, its cloud connection with any
// pending update, the three daemon settings of config.toml and the tab's keys.
#include <algorithm>
#include <charconv>

#include "ipc/endpoint.h"
#include "tui/add_runner_form.h"
#include "tui/app.h"
#include "tui/kit/block.h"
#include "tui/kit/layout.h"
#include "tui/kit/paragraph.h"
#include "tui/settings_cards.h"
#include "tui/view_parts.h"
#include "util/text.h"
#include "util/version_core.h"

namespace korvel::tui {
namespace {

namespace colors = kit::colors;
namespace fx = kit::effects;

// Passing no colour sets effects alone, which is how the dim hint lines are made.
kit::Style styled(std::optional<std::uint8_t> color, std::uint8_t effects = 0) {
  return kit::Style{color, std::nullopt, effects};
}

// Draws the frame first, then the text wrapped inside it, so the text is never overwritten by its
// own box.
void draw_wrapped(const kit::Rect& area, kit::Buffer& buf, std::vector<kit::Line> lines,
                  const kit::Block& block) {
  block.render(area, buf);
  kit::Paragraph{std::move(lines), {}, kit::Wrap{true}, 0}.render(kit::Block::inner(area), buf);
}

// The service card's first line: the state as a word, bold, in its colour.
kit::Line word(std::string text, std::uint8_t color) {
  return styled_line(std::move(text), styled(color, fx::kBold));
}

// Takes one line, because the fallbacks copy the state into the word. The known states match
// exactly; an error keeps its full text behind "?", and an unlisted state such as "deactivating"
// shows in yellow.
kit::Line service_word(const std::string& state) {
  if (state == "dead" || state == "inactive") return word("○ Stopped", colors::kDarkGrey);
  if (state == "active") return word("● Running", colors::kGreen);
  if (state == "failed") return word("✗ Failed", colors::kRed);
  if (state == "activating" || state == "reloading") return word("◐ Starting", colors::kYellow);
  if (state.starts_with("error:")) return word("? " + state, colors::kRed);
  return word("● " + state, colors::kYellow);
}

// The value of the line "`key`: value" of the task scheduler's listing of
// one task (schtasks /Query /FO LIST /V), without the blanks around it.
std::optional<std::string> listing_value(std::string_view listing, std::string_view key) {
  // The first matching line wins. With CR LF the cut falls after the CR, so the LF left over makes
  // an empty line that matches nothing and is skipped in the next round.
  while (!listing.empty()) {
    const std::size_t end = std::min(listing.find_first_of("\r\n"), listing.size());
    const std::string_view line = listing.substr(0, end);
    // The colon has to follow the key at once, so "Status" does not match a line starting "Status
    // Code:". The value starts behind that first colon, so a time such as 3:04:05 keeps its own
    // colons.
    if (line.starts_with(key) && line.substr(key.size()).starts_with(":"))
      return std::string(util::trim(line.substr(key.size() + 1)));
    // The last line may have no line end. Then end equals the size, and the min keeps
    // remove_prefix from going one past the text.
    listing.remove_prefix(std::min(end + 1, listing.size()));
  }
  return std::nullopt;
}

// The task's state word, from its listing's "Status:" line; none when the
// text is no such listing (a service manager's own word, an error).
std::optional<std::string> task_status(std::string_view state) {
  // The "TaskName" line is the proof that the text is a listing. A bare "active" has none, so
  // callers fall back to service_word.
  if (state.starts_with("error:") || !listing_value(state, "TaskName")) return std::nullopt;
  return listing_value(state, "Status");
}

// The task states the listing names (the task scheduler's TASK_STATE, and
// the older scheduler's "Could not start").
kit::Line task_status_word(const std::string& status) {
  if (status == "Running") return word("● Running", colors::kGreen);
  if (status == "Ready") return word("○ Stopped", colors::kDarkGrey);
  if (status == "Queued") return word("◐ Starting", colors::kYellow);
  if (status == "Disabled") return word("✗ Disabled", colors::kRed);
  if (status == "Could not start") return word("✗ Could not start", colors::kRed);
  // A "Status:" line with nothing behind it gives an empty string, not nullopt, and is shown as
  // "Unknown".
  return word("● " + (status.empty() ? std::string("Unknown") : status), colors::kYellow);
}

// Joins both kinds of state, the bare word "active" and a listing with the status "Running". A
// state not fetched yet counts as not running.
bool service_runs(const std::optional<std::string>& state) {
  if (!state) return false;
  if (*state == "active") return true;
  // An empty optional never equals a filled one, so a text that is no listing gives false here.
  return task_status(*state) == std::optional<std::string>("Running");
}

// Gives at most one line, and the required floor goes before the announced version. Without a
// running version that parses there is nothing to compare, so the result is nullopt.
std::optional<kit::Line> advisory_line(const ipc::UpdateAdvisory& u) {
  const auto running = util::parse_version_core(u.running_version);
  // The candidate is what a restart would run: the version on disk if one is reported, else the
  // running one.
  const std::string& candidate_text = u.on_disk_version ? *u.on_disk_version : u.running_version;
  const auto candidate = util::parse_version_core(candidate_text);
  if (u.min_required && running) {
    const auto floor = util::parse_version_core(*u.min_required);
    if (floor && *running < *floor) {
      std::string text;
      // With running 1.2.0 and floor 1.4.0, a candidate 1.4.0 on disk needs just a restart. A
      // candidate 1.3.0 is still below the floor, so the binary has to be replaced first, by the
      // pending swap or by the command.
      if (!candidate || !(*candidate < *floor)) {
        text = fmt::format("⛔ Update required: cloud floor v{}; restart to apply", *u.min_required);
      } else if (u.auto_update_enabled) {
        text = fmt::format("⛔ Update required: cloud floor v{}; swap pending", *u.min_required);
      } else {
        text = fmt::format("⛔ Update required: cloud floor v{} — run `korvel update --restart`",
                           *u.min_required);
      }
      return styled_line(std::move(text), styled(colors::kRed, fx::kBold));
    }
  }
  if (u.latest_announced && running) {
    const auto latest = util::parse_version_core(*u.latest_announced);
    if (latest && *running < *latest) {
      std::string text;
      // Compares the texts, not the parsed versions. A match comes from the version on disk, since
      // a running version with the same text would parse as equal and not pass the test above.
      if (candidate_text == *u.latest_announced) {
        text = fmt::format("⚠ Restart to apply v{} (running v{})", *u.latest_announced,
                           u.running_version);
      } else if (u.auto_update_enabled) {
        text = fmt::format("⚠ Update v{} pending swap (running v{})", *u.latest_announced,
                           u.running_version);
      } else {
        text = fmt::format("⚠ Update v{} available — run `korvel update --restart`",
                           *u.latest_announced);
      }
      return styled_line(std::move(text), kit::fg(colors::kYellow));
    }
  }
  return std::nullopt;
}

std::string_view first_line(std::string_view text) {
  // find_first_of gives npos when there is no line end; the min turns that into the whole text.
  return text.substr(0, std::min(text.find_first_of("\r\n"), text.size()));
}

// One line each for the lines of `text`, whether they end in LF, CR LF or CR.
void add_lines(std::vector<kit::Line>& out, std::string_view text, const kit::Style& style) {
  // The push comes before the end test, so an empty text still gives one empty line. A line end at
  // the very end of the text adds no further line.
  while (true) {
    const std::size_t end = std::min(text.find_first_of("\r\n"), text.size());
    out.push_back(styled_line(std::string(text.substr(0, end)), style));
    if (end == text.size()) return;
    // CR LF is removed as one end, or every Windows line would be followed by an empty one.
    // "a\r\n\r\nb" gives "a", an empty line and "b".
    text.remove_prefix(end + (text.substr(end, 2) == "\r\n" ? 2 : 1));
    if (text.empty()) return;
  }
}

// The cycle is trace, debug, info, warn, error and back to trace. A level outside it, as a
// hand-edited file may hold, goes to warn and so joins the cycle.
std::string next_log_level(const std::string& level) {
  if (level == "error") return "trace";
  if (level == "trace") return "debug";
  if (level == "debug") return "info";
  if (level == "info") return "warn";
  if (level == "warn") return "error";
  return "warn";
}

// Shows one of four screens, chosen afresh from AppData on each call: the cards when there is a
// config draft, else the register form, else the unreadable-file cards, else a loading box.
// render, focus_tree and handle_key have to agree on that choice, or the focus would name rows
// that are not drawn. Edits change the draft only; services and saving are reached by posting
// events. The open retention editor is the one piece of state the view keeps itself.
class GeneralTabView : public TabView {
 public:
  TuiTab tab() const override { return TuiTab::kGeneral; }

  void render(const kit::Rect& area, kit::Buffer& buf, const AppData& data,
              const FocusPath& focus) override {
    if (!data.config_draft) {
      if (data.register_form) {
        render_register(area, buf, *data.register_form, focus);
        return;
      }
      // Tested after the form, in line with unreadable(), which is false while a form exists.
      if (data.config_error) {
        render_unreadable(area, buf, data, focus);
        return;
      }
      titled_box(" Register with cloud ", focus_within(focus, "register")).render(area, buf);
      kit::Paragraph{{styled_line("Loading…", styled(std::nullopt, fx::kDim))}, {}, std::nullopt, 0}
          .render(kit::Block::inner(area), buf);
      return;
    }
    // The settings card takes the rows the fixed cards leave: of 30 rows, 5, 7 and 3 are fixed and
    // 15 remain.
    const auto rows = kit::split(area, kit::Direction::kVertical,
                                 {kit::length(5), kit::length(7), kit::min(0), kit::length(3)});
    render_service(rows[0], buf, data, focus_is(focus, "service"));
    render_connection(rows[1], buf, data, focus_is(focus, "connection"));
    render_settings(rows[2], buf, data, focus);
    render_controls(rows[3], buf, data, focus_is(focus, "hotkeys"));
  }

  // The ids here are the same strings that the render methods, activate and register_field compare
  // with, so a renamed id has to change in all of them.
  std::vector<FocusNode> focus_tree(const ViewCtx& ctx) const override {
    // The same four cards in the same places as the full tree, but the settings card has no
    // fields, since there is no draft to edit.
    if (unreadable(ctx.data)) {
      return {FocusNode::group("service", 0, false), FocusNode::group("connection", 1, false),
              FocusNode::group("daemon_settings", 2, false), FocusNode::group("hotkeys", 3, false)};
    }
    // Also covers the loading box, which is drawn under the same "register" id before a form
    // exists.
    if (!ctx.data.config_draft) {
      return {FocusNode::group("register", 0, true,
                               {FocusNode::leaf("register:cloud_url", 0, true),
                                FocusNode::leaf("register:token", 1, true),
                                FocusNode::leaf("register:host_label", 2, true),
                                FocusNode::leaf("register:submit", 3, true)})};
    }
    return {FocusNode::group("service", 0, false), FocusNode::group("connection", 1, false),
            FocusNode::group("daemon_settings", 2, true,
                             {FocusNode::leaf("field:log_level", 0, true),
                              FocusNode::leaf("field:log_retention_days", 1, true),
                              FocusNode::leaf("field:auto_update", 2, true)}),
            FocusNode::group("hotkeys", 3, false)};
  }

  // Runs the focused row's action and returns whether the id was one of this tab's. The field
  // actions need a draft; the register ids are answered before that test because they appear when
  // there is none.
  bool activate(std::string_view id, ViewCtx& ctx) override {
    auto& draft = ctx.data.config_draft;
    if (id == "register:submit") {
      ctx.events.post(ev::SubmitRegistration{});
      return true;
    }
    // Text fields have no action of their own, as handle_key does the typing, but the id still
    // counts as handled.
    if (id == "register:cloud_url" || id == "register:token" || id == "register:host_label")
      return true;
    if (!draft) return false;
    if (id == "field:log_level") {
      draft->daemon.log_level = next_log_level(draft->daemon.log_level);
    } else if (id == "field:auto_update") {
      // Like the log level, this changes the draft in memory. The file is left alone until "w"
      // posts SaveConfig.
      draft->daemon.auto_update = !draft->daemon.auto_update;
    } else if (id == "field:log_retention_days") {
      const std::string text = std::to_string(draft->daemon.log_retention_days);
      // Opens the editor on the current value with the cursor behind it: 14 opens as "14" with the
      // cursor at 2. The draft keeps its number until Enter commits the text.
      retention_editor_ = TextInput{text, "", text.size(), false};
    } else {
      return false;
    }
    ctx.frames.schedule_frame();
    return true;
  }

  // Returns true for a key it leaves to others and false for one it has used. The order matters:
  // the register form first, then an open editor, and the single-letter commands only when neither
  // takes text.
  bool handle_key(const kit::KeyEvent& k, ViewCtx& ctx) override {
    // Terminals that report releases send a second event for the same key; acting on it too would
    // start or stop the service twice.
    if (k.kind == kit::KeyKind::kRelease) return true;
    if (!ctx.data.config_draft && ctx.focus && !ctx.focus->empty() && ctx.data.register_form) {
      return register_key(k, ctx, *ctx.data.register_form, *ctx.focus);
    }
    // Nothing to start, stop or save on a machine not set up yet; a file that
    // does not read still names a service to start and stop.
    if (!ctx.data.config_draft && !unreadable(ctx.data)) return true;
    if (!retention_editor_) {
      // Arrows, Tab and Enter go back unused, so the focus can still move and a field can be
      // activated.
      if (k.code != kit::KeyCode::kChar) return true;
      const bool acts = k.ch == U's' || k.ch == U'x' || k.ch == U'w';
      // Starting, stopping and saving (which restarts the service) take a
      // key pressed by itself, never one that came with others.
      if (acts && !k.alone) {
        ctx.data.input_notice = kKeyTypedWithAnother;
        ctx.frames.schedule_frame();
        return false;
      }
      if (k.ch == U's') {
        ctx.events.post(ev::StartService{});
      } else if (k.ch == U'x') {
        ctx.events.post(ev::StopService{});
      } else if (k.ch == U'w') {
        ctx.events.post(ev::SaveConfig{});
      } else {
        // Other letters are handed back, so global keys such as "r" and "q" keep working here.
        return true;
      }
      return false;
    }
    // From here on the editor is open and "s", "x" and "w" are plain text, not commands.
    ctx.frames.schedule_frame();
    // False means the editor took the key. What it leaves, Esc and Enter among it, is handled
    // below.
    if (!text_input_handle_key(*retention_editor_, k)) return false;
    if (k.code == kit::KeyCode::kEsc) {
      retention_editor_.reset();
      // The error may come from an earlier refused Enter on this text, so it goes away with the
      // edit.
      ctx.data.save_error.reset();
    } else if (k.code == kit::KeyCode::kEnter) {
      // The editor is taken out first, so it is closed unless the commit fails. On failure it is
      // put back with its text and cursor, and the user can correct the value instead of typing it
      // again.
      TextInput editor = std::move(*retention_editor_);
      retention_editor_.reset();
      if (ctx.data.config_draft) {
        Status stored =
            commit_field_edit(*ctx.data.config_draft, FieldId::kLogRetentionDays, editor.text, 0);
        if (!stored) {
          ctx.data.save_error = stored.error().message();
          retention_editor_ = std::move(editor);
        } else {
          ctx.data.save_error.reset();
        }
      }
    }
    // Keys with no meaning to the editor are swallowed too, so nothing typed during an edit
    // reaches a binding.
    return false;
  }

  // Follows the same order as handle_key: the register form while there is no draft, else the
  // retention editor. False means the text had nowhere to go and was dropped.
  bool handle_paste(std::string_view text, ViewCtx& ctx) override {
    if (!ctx.data.config_draft && ctx.data.register_form && ctx.focus) {
      TextInput* input = register_field(*ctx.data.register_form, *ctx.focus);
      if (!input) return false;  // the button has the focus: dropped
      insert_str(*input, text);
      return true;
    }
    return handle_paste(text);
  }

  bool handle_paste(std::string_view text) override {
    // Without an open editor a paste is refused, so pasted letters cannot act as commands.
    if (!retention_editor_) return false;
    insert_str(*retention_editor_, text);
    return true;
  }

  // The kTextEntry map is empty in build_key_bindings, so a lookup in it alone finds nothing and a
  // typed "q" or "1" stays text.
  std::vector<KeyContext> key_contexts(const FocusPath& focus) const override {
    if (retention_editor_ || focus_is(focus, "register:cloud_url") ||
        focus_is(focus, "register:token") || focus_is(focus, "register:host_label"))
      return {KeyContext::kTextEntry};
    return {};
  }

 private:
  // config.toml is there but does not read (a parse error, a file another
  // writer left half-written) and nothing was read before it.
  static bool unreadable(const AppData& data) {
    return !data.config_draft && !data.register_form && data.config_error.has_value();
  }

  // The service and its keys as always; the settings card says why there
  // are no settings to show.
  void render_unreadable(const kit::Rect& area, kit::Buffer& buf, const AppData& data,
                         const FocusPath& focus) {
    // Uses the same row heights as render, so the cards do not jump when the file becomes
    // readable.
    const auto rows = kit::split(area, kit::Direction::kVertical,
                                 {kit::length(5), kit::length(7), kit::min(0), kit::length(3)});
    render_service(rows[0], buf, data, focus_is(focus, "service"));
    render_connection(rows[1], buf, data, focus_is(focus, "connection"));
    draw_wrapped(rows[2], buf,
                 {styled_line("config.toml cannot be read:", styled(colors::kRed, fx::kBold)),
                  styled_line(*data.config_error, kit::fg(colors::kRed)), kit::Line(""),
                  styled_line("Fix the file: it is read again every moment, and its settings show "
                              "here once it reads.",
                              styled(std::nullopt, fx::kDim))},
                 titled_box(" Daemon settings ", focus_is(focus, "daemon_settings")));
    render_controls(rows[3], buf, data, focus_is(focus, "hotkeys"));
  }

  // Keys on the register form's rows: text keys go to the focused field;
  // Esc clears the error; the rest is taken without effect (Enter on the
  // button reaches activate through the router).
  bool register_key(const kit::KeyEvent& k, ViewCtx& ctx, RegisterForm& form,
                    const FocusPath& focus) {
    // Asked for on every key, since text, cursor, focus or error may change on the paths below.
    ctx.frames.schedule_frame();
    TextInput* input = register_field(form, focus);
    // False means the text field used the key, so only keys it leaves can clear the error or move
    // the focus.
    if (input && !text_input_handle_key(*input, k)) return false;
    if (k.code == kit::KeyCode::kEsc) {
      form.error.reset();
      return false;
    }
    // Tab, Down and Enter go to the next row, Up and BackTab to the one
    // before, so the focus can leave a text field the way the hints say.
    if (input && ctx.focus && !ctx.focus->empty()) {
      // Has to list the ids in the order of the leaves in focus_tree, as the moves below step
      // through it by index.
      static constexpr const char* kRows[] = {"register:cloud_url", "register:token",
                                              "register:host_label", "register:submit"};
      // The search has no bound of its own. It relies on input being set, which register_field
      // does only for the first three ids, so the focus has to end in one of them.
      std::size_t row = 0;
      while (ctx.focus->back() != kRows[row]) ++row;
      if (k.code == kit::KeyCode::kTab || k.code == kit::KeyCode::kDown ||
          k.code == kit::KeyCode::kEnter) {
        // Enter on the host label, row 2, moves to row 3, the button; it does not submit by
        // itself.
        ctx.focus->back() = kRows[std::min<std::size_t>(row + 1, 3)];
      } else if ((k.code == kit::KeyCode::kUp || k.code == kit::KeyCode::kBackTab) && row > 0) {
        // On the first row Up does nothing; without the row > 0 test the index would wrap around.
        ctx.focus->back() = kRows[row - 1];
      }
      return false;
    }
    // On the button there is no text to edit, so Ctrl+C is handed back for the global quit
    // binding.
    if (!input && k.code == kit::KeyCode::kChar && k.ch == U'c' &&
        (k.modifiers & kit::mods::kControl) != 0)
      return true;
    return false;
  }

  // Points into the form, so the result is good only as long as the form is. Null stands for the
  // button or the card itself, and callers take it as "no text field has the focus".
  static TextInput* register_field(RegisterForm& form, const FocusPath& focus) {
    if (focus_is(focus, "register:cloud_url")) return &form.cloud_url;
    if (focus_is(focus, "register:token")) return &form.token;
    if (focus_is(focus, "register:host_label")) return &form.host_label;
    return nullptr;
  }

  void render_register(const kit::Rect& area, kit::Buffer& buf, const RegisterForm& form,
                       const FocusPath& focus) {
    const auto rows = kit::split(area, kit::Direction::kVertical, {kit::min(0), kit::length(3)});
    const bool inside = focus_within(focus, "register");
    // True when a row inside the card has the focus rather than the card as a whole; the title
    // then gets a "*".
    const bool on_row = inside && !focus_is(focus, "register");
    const kit::Style dim = styled(std::nullopt, fx::kDim);
    // The three labels are padded by hand to 16 characters, the length of "Enrollment token", so
    // that the values line up. A longer label means padding the others again.
    auto field = [&](const char* label, const TextInput& input, const char* id) {
      const bool f = focus_is(focus, id);
      return kit::Line({kit::Span{fmt::format(" {} ", f ? "▶" : " "),
                                  styled(f ? colors::kCyan : colors::kDarkGrey, fx::kBold)},
                        kit::Span{fmt::format("{} ", label), {}},
                        kit::Span{form_field_value(input, f), f ? styled(colors::kYellow, fx::kBold)
                                                                : kit::fg(colors::kWhite)}});
    };
    const bool on_submit = focus_is(focus, "register:submit");
    std::vector<kit::Line> lines{
        styled_line("This dev machine isn't configured yet.", styled(colors::kYellow, fx::kBold)),
        kit::Line("Recommended setup: run `korvel auth login --url <URL>` outside the TUI,"),
        kit::Line("then run `korvel runner add --project <PROJECT>`."),
        kit::Line("Use this legacy token form only for compatibility/revive flows."),
        kit::Line(""),
        field("Cloud URL       ", form.cloud_url, "register:cloud_url"),
        field("Enrollment token", form.token, "register:token"),
        field("Host label      ", form.host_label, "register:host_label"),
        kit::Line(""),
        kit::Line({kit::Span{"   ", {}},
                   kit::Span{form.submitting ? " Connecting… " : " Connect ",
                             on_submit ? kit::Style{colors::kBlack, colors::kGreen, fx::kBold}
                                       : styled(colors::kGreen, fx::kBold)}}),
        kit::Line(""),
        styled_line("←/→/↑/↓ navigate   ↵ enter / submit   Esc back", dim),
        styled_line(
            "Enrollment-token setup is deprecated; new runners should use `korvel runner add`.",
            dim)};
    // Error and progress are added independently, so both can show below the form.
    if (form.error) {
      lines.emplace_back("");
      lines.push_back(styled_line(*form.error, kit::fg(colors::kRed)));
    }
    if (form.submitting) {
      lines.emplace_back("");
      lines.push_back(styled_line("contacting cloud…", kit::fg(colors::kYellow)));
    }
    kit::Block top = titled_box(fmt::format(" Register with cloud {}", on_row ? "* " : ""), inside);
    top.render(rows[0], buf);
    kit::Paragraph{std::move(lines), {}, kit::Wrap{false}, 0}.render(kit::Block::inner(rows[0]),
                                                                     buf);
    kit::Block bottom = titled_box(" Controls ", false);
    bottom.render(rows[1], buf);
    kit::Paragraph{
        {styled_line("Tab/↑↓ move field   ↵ advance / submit   Esc clears form error", dim)},
        {},
        std::nullopt,
        0}
        .render(kit::Block::inner(rows[1]), buf);
  }

  // Shows a task scheduler listing in condensed form and any other state in full. A state not
  // fetched yet is drawn as the word "unknown".
  void render_service(const kit::Rect& area, kit::Buffer& buf, const AppData& data, bool focused) {
    const std::string state = data.service_state.value_or("unknown");
    std::vector<kit::Line> lines;
    if (auto status = task_status(state)) {
      // The listing has some twenty lines; what says whether and how the
      // task ran fits on one.
      lines.push_back(task_status_word(*status));
      // Builds, for example, "service state: Ready · last run 1/2/2025 3:04:05 · result 0". A part
      // that is missing or blank in the listing is left out together with its separator.
      std::string line = "service state: " + *status;
      const auto last_run = listing_value(state, "Last Run Time");
      const auto last_result = listing_value(state, "Last Result");
      if (last_run && !last_run->empty()) line += " · last run " + *last_run;
      if (last_result && !last_result->empty()) line += " · result " + *last_result;
      lines.push_back(styled_line(std::move(line), {}));
    } else {
      // A state or message with several lines is drawn line by line, never
      // glued.
      lines.push_back(service_word(std::string(first_line(state))));
      // The prefix is joined before the split, so it stands on the first line only.
      add_lines(lines, "service state: " + state, {});
    }
    if (data.service_message) add_lines(lines, *data.service_message, kit::fg(colors::kYellow));
    draw_wrapped(area, buf, std::move(lines), titled_box(" Runner service ", focused));
  }

  // Without a status, a refusal found in the error text is shown in place of the general
  // "unreachable" line, as the daemon may be there and have declined.
  void render_connection(const kit::Rect& area, kit::Buffer& buf, const AppData& data,
                         bool focused) {
    std::vector<kit::Line> lines;
    if (!data.status) {
      lines.push_back(styled_line(
          std::string(
              ipc::refusal_in(data.status_error.value_or("")).value_or("Daemon IPC unreachable.")),
          kit::fg(colors::kDarkGrey)));
    } else {
      const ipc::DaemonInfo& d = data.status->daemon;
      lines.push_back(d.connected
                          ? styled_line("● Cloud connected", styled(colors::kGreen, fx::kBold))
                          : styled_line("○ Cloud offline", styled(colors::kRed, fx::kBold)));
      lines.emplace_back("Cloud URL: " + d.cloud_url);
      lines.emplace_back(fmt::format("Uptime:    {}s", d.uptime_secs));
      lines.emplace_back(fmt::format("Runners:   {} configured", data.status->runners.size()));
      // The advisory is the fifth and last line; advisory_line gives none when the running version
      // is current.
      if (d.update) {
        if (auto advisory = advisory_line(*d.update)) lines.push_back(std::move(*advisory));
      }
    }
    draw_wrapped(area, buf, std::move(lines), titled_box(" Connection ", focused));
  }

  // Needs a draft, which it reads unchecked; render calls it only after testing for one.
  void render_settings(const kit::Rect& area, kit::Buffer& buf, const AppData& data,
                       const FocusPath& focus) {
    const config::DaemonConfig& d = data.config_draft->daemon;
    const bool inside = focus_within(focus, "daemon_settings");
    const bool field_focused = inside && !focus_is(focus, "daemon_settings");
    const kit::Style cyan = kit::fg(colors::kCyan), dim = styled(std::nullopt, fx::kDim);
    const kit::Style value_focused = styled(colors::kWhite, fx::kBold);
    const kit::Style grey = kit::fg(colors::kGrey);
    // One column for the three values, a blank wider than the longest name.
    auto label = [&](const char* field, std::string name) {
      // "log_retention_days" has 18 characters and gets two blanks. The max keeps resize from
      // cutting a name longer than 20.
      name.resize(std::max<std::size_t>(name.size(), 20), ' ');
      return kit::Span{fmt::format(" {} {}", focus_is(focus, field) ? "▶" : " ", name), cyan};
    };
    std::vector<kit::Line> lines;
    {
      const bool f = focus_is(focus, "field:log_level");
      std::vector<kit::Span> spans{label("field:log_level", "log_level"),
                                   kit::Span{d.log_level, f ? value_focused : grey}};
      if (f) spans.push_back(kit::Span{"   [Enter cycles]", dim});
      lines.emplace_back(std::move(spans));
    }
    {
      const bool f = focus_is(focus, "field:log_retention_days");
      std::vector<kit::Span> spans{label("field:log_retention_days", "log_retention_days")};
      // During an edit the uncommitted text is drawn with its cursor, while the draft still holds
      // the old number.
      if (f && retention_editor_) {
        spans.push_back(
            kit::Span{with_cursor_mark(retention_editor_->text, retention_editor_->cursor),
                      kit::fg(colors::kYellow)});
      } else if (f) {
        spans.push_back(kit::Span{std::to_string(d.log_retention_days), value_focused});
        spans.push_back(kit::Span{"   [Enter edits]", dim});
      } else {
        spans.push_back(kit::Span{std::to_string(d.log_retention_days), grey});
      }
      lines.emplace_back(std::move(spans));
    }
    {
      const bool f = focus_is(focus, "field:auto_update");
      std::vector<kit::Span> spans{label("field:auto_update", "auto_update")};
      if (f) {
        spans.push_back(d.auto_update ? kit::Span{"on", styled(colors::kGreen, fx::kBold)}
                                      : kit::Span{"off", styled(colors::kYellow, fx::kBold)});
        spans.push_back(kit::Span{"   [Enter toggles]", dim});
      } else {
        spans.push_back(d.auto_update ? kit::Span{"on", kit::fg(colors::kGreen)}
                                      : kit::Span{"off", grey});
      }
      lines.emplace_back(std::move(spans));
    }
    lines.emplace_back("");
    lines.push_back(
        styled_line("←/→ between cards   ↑/↓ between fields   ↵ edit/cycle   [w] save", dim));
    // Also carries the reason a retention value was refused in handle_key, right below the field
    // it concerns.
    if (data.save_error) lines.push_back(styled_line(*data.save_error, kit::fg(colors::kRed)));
    if (data.action_report) {
      const ActionReport& r = *data.action_report;
      lines.push_back(styled_line(fmt::format("{} {}", r.ok ? "✓" : "✗", r.headline),
                                  kit::fg(r.ok ? colors::kGreen : colors::kRed)));
    }
    draw_wrapped(area, buf, std::move(lines),
                 titled_box(fmt::format(" Daemon settings {}", field_focused ? "* " : ""), inside));
  }

  // The colours only hint at which key makes sense now; handle_key posts start and stop in either
  // state.
  void render_controls(const kit::Rect& area, kit::Buffer& buf, const AppData& data, bool focused) {
    const bool active = service_runs(data.service_state);
    const kit::Style dim = styled(std::nullopt, fx::kDim);
    kit::Line line({kit::Span{"[s] start", active ? dim : kit::fg(colors::kGreen)},
                    kit::Span{"   ", {}},
                    kit::Span{"[x] stop", active ? kit::fg(colors::kRed) : dim},
                    kit::Span{"   [r] refresh", {}}});
    kit::Block block = titled_box(" Controls ", focused);
    block.render(area, buf);
    kit::Paragraph{{std::move(line)}, {}, std::nullopt, 0}.render(kit::Block::inner(area), buf);
  }

  // Set exactly while the retention field is being edited. handle_key, handle_paste and
  // key_contexts all test it to decide whether keys are text, so it has to be reset when an edit
  // ends.
  std::optional<TextInput> retention_editor_;
};

}  // namespace

// The class is local to this file, so this is the way to get one; the caller owns the view.
std::unique_ptr<TabView> make_general_view() { return std::make_unique<GeneralTabView>(); }

}  // namespace korvel::tui
