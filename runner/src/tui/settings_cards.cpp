/*
 * Draws the settings cards of one runner and applies text and enum edits to a draft config. A
 * FieldId is a plain number: it indexes one table of labels and kinds, and arithmetic on it finds
 * the agent section that holds a binary or model. Values are read through field_text, which the
 * rows, the change marks and the dirty check share, so they compare the same text. Edits enter the
 * draft through commit_field_edit or cycle_enum_field, and no function here writes a file. No
 * state is kept between calls: the caller passes the draft, the saved config, the focus, the
 * runner position and the edit buffer each time.
 */
#include "tui/settings_cards.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "config/runner_name.h"
#include "tui/overlay.h"
#include "util/path_text.h"
#include "util/text.h"

namespace korvel::tui {
namespace {

namespace colors = kit::colors;
namespace fx = kit::effects;

struct FieldRow {
  const char* focus_id;
  const char* label;
  FieldKind kind;
};

// The position of a row is its FieldId, so row 5 must stay the Claude binary. Inserting or
// reordering rows without the same change to the enum would give fields the wrong label and kind.
// The agent rows must also stay in binary, model pairs, because binary_field and section_of
// compute with that spacing. Labels repeat between agents; the focus ids do not.
constexpr std::array<FieldRow, 20> kFieldRows{{
    {"field:runner_name", "name", FieldKind::kText},
    {"field:workspace_working_dir", "working_dir", FieldKind::kText},
    {"field:agent_kind", "kind", FieldKind::kEnum},
    {"field:codex_binary", "binary", FieldKind::kText},
    {"field:codex_model_default", "model_default", FieldKind::kText},
    {"field:claude_binary", "binary", FieldKind::kText},
    {"field:claude_model_default", "model_default", FieldKind::kText},
    {"field:cursor_binary", "binary", FieldKind::kText},
    {"field:cursor_model_default", "model_default", FieldKind::kText},
    {"field:openclaw_binary", "binary", FieldKind::kText},
    {"field:openclaw_model_default", "model_default", FieldKind::kText},
    {"field:grok_binary", "binary", FieldKind::kText},
    {"field:grok_model_default", "model_default", FieldKind::kText},
    {"field:muse_code_binary", "binary", FieldKind::kText},
    {"field:muse_code_model_default", "model_default", FieldKind::kText},
    {"field:approval_auto_readonly", "auto_approve_readonly_shell", FieldKind::kBool},
    {"field:approval_auto_writes", "auto_approve_workspace_writes", FieldKind::kBool},
    {"field:approval_auto_network", "auto_approve_network", FieldKind::kBool},
    {"field:log_level", "log_level", FieldKind::kEnum},
    {"field:log_retention_days", "log_retention_days", FieldKind::kNumber},
}};

// Indexes without a bounds check, so the id must be one of the 20 rows.
const FieldRow& row_of(FieldId id) { return kFieldRows[static_cast<std::size_t>(id)]; }

// The kebab-case choices of the kind field, in cycle order.
std::string_view kind_choice(config::AgentKind k) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a kind is added. The last kind is returned after the switch, which gives every path a
  // value.
  switch (k) {
    case config::AgentKind::Codex:
      return "codex";
    case config::AgentKind::ClaudeCode:
      return "claude-code";
    case config::AgentKind::CursorAgent:
      return "cursor-agent";
    case config::AgentKind::OpenClaw:
      return "open-claw";
    case config::AgentKind::Grok:
      return "grok";
    case config::AgentKind::MuseCode:
      break;
  }
  return "muse-code";
}

const char* agent_card_title(config::AgentKind k) {
  switch (k) {
    case config::AgentKind::Codex:
      return "Codex";
    case config::AgentKind::ClaudeCode:
      return "Claude Code";
    case config::AgentKind::CursorAgent:
      return "Cursor Agent";
    case config::AgentKind::OpenClaw:
      return "OpenClaw";
    case config::AgentKind::Grok:
      return "Grok";
    case config::AgentKind::MuseCode:
      break;
  }
  return "Muse Code";
}

// The binary field of a kind; its model field follows it.
FieldId binary_field(config::AgentKind k) {
  // Relies on AgentKind counting up from 0 in the order of the sections in the table. With Codex
  // at 3, the Cursor Agent kind, number 2, gives 3 + 2 * 2 = 7.
  return static_cast<FieldId>(static_cast<unsigned>(FieldId::kCodexBinary) +
                              2 * static_cast<unsigned>(k));
}

// The program and model of the section a field belongs to (3-14).
template <typename R>
struct SectionRef {
  // Both pointer types are taken from R, so a const runner gives pointers to const for reading,
  // and a mutable one gives pointers that commit_field_edit can write through.
  decltype(&std::declval<R&>().codex.binary) binary;
  decltype(&std::declval<R&>().codex.model_default) model;
};
template <typename R>
SectionRef<R> section_of(R& r, FieldId id) {
  // The division maps both fields of a pair to one section: ids 7 and 8 give 4 / 2 and 5 / 2, both
  // 2, the Cursor section. The default also takes any id outside the agent range, since an id
  // below 3 wraps around to a huge unsigned number. Callers therefore check is_binary_field or
  // is_model_field first.
  switch ((static_cast<unsigned>(id) - static_cast<unsigned>(FieldId::kCodexBinary)) / 2) {
    case 0:
      return {&r.codex.binary, &r.codex.model_default};
    case 1:
      return {&r.claude_code.binary, &r.claude_code.model_default};
    case 2:
      return {&r.cursor_agent.binary, &r.cursor_agent.model_default};
    case 3:
      return {&r.openclaw.binary, &r.openclaw.model_default};
    case 4:
      return {&r.grok.binary, &r.grok.model_default};
    default:
      return {&r.muse_code.binary, &r.muse_code.model_default};
  }
}

bool is_binary_field(FieldId id) {
  const auto n = static_cast<unsigned>(id);
  // Within the agent range, odd numbers are binaries and even ones are models. The upper bound
  // matters because 15 and 17 are odd too, but are approval flags.
  return n >= 3 && n <= 14 && n % 2 == 1;
}
bool is_model_field(FieldId id) {
  const auto n = static_cast<unsigned>(id);
  return n >= 4 && n <= 14 && n % 2 == 0;
}

// Returns the address of an approval flag, or null for any other field, so it also serves as the
// test for whether a field is a flag. The constness of the result follows R.
template <typename R>
auto flag_of(R& r, FieldId id) -> decltype(&r.approval_policy.auto_approve_network) {
  if (id == FieldId::kAutoReadonly) return &r.approval_policy.auto_approve_readonly_shell;
  if (id == FieldId::kAutoWrites) return &r.approval_policy.auto_approve_workspace_writes;
  if (id == FieldId::kAutoNetwork) return &r.approval_policy.auto_approve_network;
  return nullptr;
}

// Turns a position past the end into the last runner: with 3 runners, 7 becomes 2. The list must
// not be empty, because size() - 1 would then wrap and the position would come back unclamped.
// Callers test for an empty list first.
std::size_t clamp_pos(const config::Config& c, std::size_t pos) {
  return std::min(pos, c.runner.size() - 1);
}

// An optional "+", then decimal digits that fit in 32 bits.
Result<std::uint32_t> parse_retention(const std::string& typed) {
  std::string_view digits = typed;
  // from_chars does not accept a leading plus, so one is removed here. A second one fails the
  // digit check, as do spaces and a minus sign.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  const bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (all_digits) {
    std::uint32_t value = 0;
    const char* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, value);
    // A number too large for 32 bits, such as 4294967296, sets ec and falls through to the same
    // error as text that is not a number.
    if (ec == std::errc() && ptr == end) return value;
  }
  // Quotes the text as typed, including any plus sign removed above.
  return Error("expected a non-negative integer, got " + util::quoted(typed));
}

kit::Style style_of(std::optional<std::uint8_t> color, std::uint8_t effects = 0) {
  return kit::Style{color, std::nullopt, effects};
}

// Pads by display width rather than byte count, so multi-byte text still lines up. Longer text is
// returned uncut and pushes the rest of its row to the right.
std::string padded(std::string s, std::size_t width) {
  const std::size_t w = kit::text_width(s);
  if (w < width) s.append(width - w, ' ');
  return s;
}

kit::Line title_line(const char* title) {
  return kit::Line({kit::Span{title, style_of(colors::kCyan, fx::kBold)}});
}

// Where a row's value starts: after the marker, the change mark and the
// label. A row too long for the box goes on there, so its hint stays beside
// the values instead of under the labels.
constexpr std::uint16_t kValueColumn = 3 + 2 + 31;

kit::Line with_hang(kit::Line line, std::uint16_t hang) {
  line.hang = hang;
  return line;
}

kit::Line read_only_row(const std::string& label, const std::string& value) {
  const kit::Style grey = kit::fg(colors::kDarkGrey);
  // These rows have no change mark, so the value starts at column 34, two columns left of the
  // editable ones, and the hang matches that.
  return with_hang(
      kit::Line({kit::Span{"   ", grey}, kit::Span{padded(label, 30) + " ", {}},
                 kit::Span{value, grey}, kit::Span{"   [read-only]", kit::with_effects(fx::kDim)}}),
      3 + 31);
}

kit::Line note_row(const std::string& text) {
  // 34 spaces plus the arrow and its space put the note text at column 36, in line with
  // kValueColumn.
  return with_hang(kit::Line({kit::Span{std::string(34, ' '), {}},
                              kit::Span{"↳ " + text, style_of(colors::kDarkGrey, fx::kDim)}}),
                   kValueColumn);
}

// Builds one editable row: focus marker, change mark, label, value, then a hint. It indexes the
// draft's runner list directly, so that list must not be empty.
kit::Line field_row(const config::Config& draft, const std::optional<config::Config>& saved,
                    FieldId row, FieldId focused, std::size_t pos,
                    const std::optional<std::string>& edit) {
  const bool current = row == focused;
  const bool editing = current && edit.has_value();
  std::vector<kit::Span> spans;
  spans.push_back(current ? kit::Span{std::string(kFocusedRowMarker), style_of(colors::kCyan, fx::kBold)}
                          : kit::Span{"   ", style_of(colors::kDarkGrey, fx::kBold)});
  const std::string text = field_text(draft, row, pos);
  // Compares the draft, not the edit buffer, so typing does not set the mark until the edit is
  // committed. Without a saved config every row counts as changed.
  const bool changed = !saved || field_text(*saved, row, pos) != text;
  spans.push_back(changed ? kit::Span{"● ", kit::fg(colors::kYellow)}
                          : kit::Span{"  ", kit::fg(colors::kDarkGrey)});
  spans.push_back(kit::Span{padded(row_of(row).label, 30) + " ", {}});
  // The order of these cases sets the precedence: the edit buffer replaces the value while typing,
  // focus then overrides the flag colors, and only unfocused flags show green or grey.
  if (editing) {
    spans.push_back(kit::Span{*edit, kit::fg(colors::kYellow)});
  } else if (current) {
    spans.push_back(kit::Span{text, style_of(colors::kWhite, fx::kBold)});
  } else if (flag_of(draft.runner[clamp_pos(draft, pos)], row) != nullptr) {
    spans.push_back(kit::Span{text, kit::fg(text == "true" ? colors::kGreen : colors::kDarkGrey)});
  } else {
    spans.push_back(kit::Span{text, kit::fg(colors::kWhite)});
  }
  if (current && !editing)
    spans.push_back(kit::Span{"   " + std::string(field_kind_hint(row_of(row).kind)),
                              kit::with_effects(fx::kDim)});
  return with_hang(kit::Line(std::move(spans)), kValueColumn);
}

}  // namespace

// The inverse of field_focus_id: the index of the matching row is the FieldId. An unknown id gives
// nullopt.
std::optional<FieldId> parse_field_id(std::string_view focus_id) {
  for (std::size_t i = 0; i < kFieldRows.size(); ++i) {
    if (focus_id == kFieldRows[i].focus_id) return static_cast<FieldId>(i);
  }
  return std::nullopt;
}

const char* field_focus_id(FieldId id) { return row_of(id).focus_id; }
FieldKind field_kind(FieldId id) { return row_of(id).kind; }

std::string_view field_kind_hint(FieldKind kind) {
  switch (kind) {
    case FieldKind::kText:
      return "[text — Enter to edit]";
    case FieldKind::kBool:
      return "[bool — Enter to toggle]";
    case FieldKind::kEnum:
      return "[enum — Enter to cycle]";
    case FieldKind::kNumber:
      break;
  }
  return "[number — Enter to edit]";
}

// Lists the fields for one agent kind in the order the cards draw them. Only the binary and model
// of that kind are included, so the list must be fetched again after the kind changes.
std::vector<FieldId> runner_fields(config::AgentKind kind) {
  const FieldId binary = binary_field(kind);
  return {FieldId::kRunnerName,
          FieldId::kWorkingDir,
          FieldId::kAgentKind,
          binary,
          static_cast<FieldId>(static_cast<unsigned>(binary) + 1),
          FieldId::kAutoReadonly,
          FieldId::kAutoWrites,
          FieldId::kAutoNetwork};
}

std::string field_text(const config::Config& config, FieldId id, std::size_t pos) {
  // Must come before clamp_pos, which cannot handle an empty list.
  if (config.runner.empty()) return "";
  const config::RunnerConfig& r = config.runner[clamp_pos(config, pos)];
  if (id == FieldId::kRunnerName) return r.name;
  if (id == FieldId::kWorkingDir) return util::path_to_utf8(r.workspace.working_dir);
  if (id == FieldId::kAgentKind) return std::string(kind_choice(r.agent.kind));
  if (is_binary_field(id)) return *section_of(r, id).binary;
  // An unset model and an empty one both read as "", so neither the change mark nor the dirty
  // check tells them apart.
  if (is_model_field(id)) return section_of(r, id).model->value_or("");
  if (const bool* flag = flag_of(r, id)) return *flag ? "true" : "false";
  return "";
}

// Moves the agent kind to the next entry and wraps from the last to the first; other fields are
// left alone. Only the kind is written, so each agent section keeps its binary and model while
// another kind is selected.
void cycle_enum_field(config::Config& config, FieldId id, std::size_t pos) {
  if (id != FieldId::kAgentKind || config.runner.empty()) return;
  auto& kind = config.runner[clamp_pos(config, pos)].agent.kind;
  kind =
      config::kAllAgentKinds[(static_cast<std::size_t>(kind) + 1) % config::kAllAgentKinds.size()];
}

// Checks the text before writing, so a returned error leaves the config unchanged and the caller
// can keep the edit open.
Status commit_field_edit(config::Config& config, FieldId id, const std::string& text,
                         std::size_t pos) {
  // Handled before the runner checks because retention belongs to the daemon and can be edited
  // with no runner configured.
  if (id == FieldId::kLogRetentionDays) {
    auto value = parse_retention(text);
    if (!value) return value.error();
    config.daemon.log_retention_days = *value;
    return {};
  }
  if (config.runner.empty()) return Error("no runner to edit");
  config::RunnerConfig& r = config.runner[clamp_pos(config, pos)];
  // Trimming is used only for the blank test; accepted text is stored as typed, with its spaces.
  const bool blank = util::trim(text).empty();
  if (id == FieldId::kRunnerName) {
    if (auto bad = config::validate_runner_name(text))
      return Error(config::runner_name_error_display(*bad));
    r.name = text;
  } else if (id == FieldId::kWorkingDir) {
    if (blank) return Error("working_dir cannot be empty");
    r.workspace.working_dir = util::path_from_utf8(text);
  } else if (is_binary_field(id)) {
    if (blank) return Error("binary cannot be empty");
    *section_of(r, id).binary = text;
  } else if (is_model_field(id)) {
    auto& model = *section_of(r, id).model;
    // Clearing the text unsets the model instead of storing an empty string.
    if (text.empty()) {
      model.reset();
    } else {
      model = text;
    }
  } else {
    // Reached by the approval flags and the enum fields, which have no text form to commit.
    return Error("field is not edited as text");
  }
  return {};
}

bool config_is_dirty(const config::Config& a, const config::Config& b) {
  // The daemon settings are compared directly because field_text returns "" for them, so the loop
  // below could not see a difference.
  if (a.daemon.log_level != b.daemon.log_level) return true;
  if (a.daemon.log_retention_days != b.daemon.log_retention_days) return true;
  // The General tab toggles it too; an unsaved toggle must not be lost
  // silently on exit.
  if (a.daemon.auto_update != b.daemon.auto_update) return true;
  const std::size_t count = std::max(a.runner.size(), b.runner.size());
  for (std::size_t pos = 0; pos < count; ++pos) {
    // Compares the displayed text of the runner fields at each position. Values with no editable
    // field, such as the slugs and the command lists, do not take part.
    for (std::size_t f = 0; f < kRunnerFieldCount; ++f) {
      const auto id = static_cast<FieldId>(f);
      if (field_text(a, id, pos) != field_text(b, id, pos)) return true;
    }
  }
  return false;
}

std::vector<kit::Line> render_settings_cards(const config::Config& draft,
                                             const std::optional<config::Config>& saved,
                                             FieldId focused, std::size_t pos,
                                             const std::optional<std::string>& edit) {
  std::vector<kit::Line> lines;
  if (draft.runner.empty()) return lines;
  // The log fields are numbered after the approval flags and have no row here, so focus on either
  // of them lands on the network flag.
  focused = std::min(focused, FieldId::kAutoNetwork);
  const config::RunnerConfig& r = draft.runner[clamp_pos(draft, pos)];
  // A row is marked only if its id equals the focus, so a focused binary or model of another agent
  // kind marks nothing.
  auto row = [&](FieldId id) { lines.push_back(field_row(draft, saved, id, focused, pos, edit)); };

  lines.push_back(title_line("Runner"));
  // The editable rows follow the order of runner_fields; keep the two in step when adding a field.
  row(FieldId::kRunnerName);
  lines.push_back(read_only_row("workspace_slug", r.workspace_slug.value_or("-")));
  if (r.project_slug) lines.push_back(read_only_row("project_slug", *r.project_slug));
  lines.push_back(
      note_row("workspace + project are bound at registration. Re-register or use `korvel token "
               "add-runner` to change them."));
  lines.emplace_back("");
  lines.push_back(title_line("Workspace"));
  row(FieldId::kWorkingDir);
  lines.emplace_back("");
  lines.push_back(title_line("Agent"));
  row(FieldId::kAgentKind);
  lines.emplace_back("");
  lines.push_back(title_line(agent_card_title(r.agent.kind)));
  // Only the section of the selected kind is drawn, and its model is the id right after its
  // binary.
  const FieldId binary = binary_field(r.agent.kind);
  row(binary);
  row(static_cast<FieldId>(static_cast<unsigned>(binary) + 1));
  lines.emplace_back("");
  lines.push_back(title_line("Approval policy"));
  row(FieldId::kAutoReadonly);
  row(FieldId::kAutoWrites);
  row(FieldId::kAutoNetwork);
  lines.push_back(read_only_row("allowlist_commands",
                                fmt::format("{} entries (edit via CLI / hand-edit)",
                                            r.approval_policy.allowlist_commands.size())));
  lines.push_back(
      read_only_row("denylist_commands", fmt::format("{} entries (edit via CLI / hand-edit)",
                                                     r.approval_policy.denylist_commands.size())));
  lines.emplace_back("");
  lines.push_back(kit::Line(
      {kit::Span{"Daemon-level fields (log level, log retention) live in the General tab.",
                 kit::with_effects(fx::kDim)}}));
  return lines;
}

// Builds the key help, then an optional save error, then the outcome of the last action. The help
// depends on the mode, as Enter and Esc do different things while editing.
std::vector<kit::Line> settings_status_lines(bool editing,
                                             const std::optional<std::string>& save_error,
                                             const std::optional<ActionReport>& report) {
  std::vector<kit::Line> lines;
  if (editing) {
    lines.push_back(kit::Line({kit::Span{"EDIT: [Enter] commit   [Esc] cancel   [Backspace] delete",
                                         kit::fg(colors::kYellow)}}));
  } else {
    lines.push_back(kit::Line({kit::Span{"[↑/↓] move   [Enter] edit   [w] save+reload   [Esc] back",
                                         kit::with_effects(fx::kDim)}}));
  }
  if (save_error) lines.push_back(kit::Line({kit::Span{*save_error, kit::fg(colors::kRed)}}));
  if (report) {
    const kit::Style s = kit::fg(report->ok ? colors::kGreen : colors::kRed);
    lines.push_back(
        kit::Line({kit::Span{fmt::format("{} {}", report->ok ? "✓" : "✗", report->headline), s}}));
    if (!report->ok && report->detail) {
      const std::string& d = *report->detail;
      // Shows only the first line of the detail. Without a newline, find returns npos and substr
      // keeps the whole text.
      lines.push_back(kit::Line({kit::Span{d.substr(0, d.find('\n')), s}}));
    }
  }
  return lines;
}

}  // namespace korvel::tui
