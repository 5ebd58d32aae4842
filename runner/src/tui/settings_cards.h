// The editable fields of config.toml the UI offers: a runner's settings (the
// Runners tab's cards) and the two daemon fields of the General tab, how an
// edited text is checked and stored, and how two copies are compared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "tui/app_event.h"
#include "tui/kit/styled_text.h"
#include "util/result.h"

namespace korvel::tui {

enum class FieldId : std::uint8_t {
  kRunnerName,
  kWorkingDir,
  kAgentKind,
  kCodexBinary,
  kCodexModel,
  kClaudeBinary,
  kClaudeModel,
  kCursorBinary,
  kCursorModel,
  kOpenClawBinary,
  kOpenClawModel,
  kGrokBinary,
  kGrokModel,
  kMuseCodeBinary,
  kMuseCodeModel,
  kAutoReadonly,
  kAutoWrites,
  kAutoNetwork,
  kLogLevel,
  kLogRetentionDays,
};
inline constexpr std::size_t kRunnerFieldCount = 18;

enum class FieldKind : std::uint8_t { kText, kBool, kEnum, kNumber };

// "field:runner_name" … "field:log_retention_days"; none for any other text.
std::optional<FieldId> parse_field_id(std::string_view focus_id);
const char* field_focus_id(FieldId id);
FieldKind field_kind(FieldId id);
// "[text — Enter to edit]" and the like.
std::string_view field_kind_hint(FieldKind kind);

// The fields a runner of this agent kind shows, in up/down order.
std::vector<FieldId> runner_fields(config::AgentKind kind);

// A runner field's text for the runner at `pos` (clamped to the last runner);
// empty without runners.
std::string field_text(const config::Config& config, FieldId id, std::size_t pos);
// Moves the agent kind of the runner at `pos` to the next kind, wrapping.
void cycle_enum_field(config::Config& config, FieldId id, std::size_t pos);
// Checks a typed text and stores it: the runner name rule, non-empty working
// directory and programs, model defaults (empty removes), and the retention
// number. Fails with the text the user sees; then nothing is changed.
Status commit_field_edit(config::Config& config, FieldId id, const std::string& text,
                         std::size_t pos);

// True when the copies differ in a field the UI edits (the daemon's level,
// retention and update switch, and every runner field by position).
bool config_is_dirty(const config::Config& a, const config::Config& b);

// The first span of the focused field's row, and of no other row: the
// settings box finds the row by it to keep it in view.
inline constexpr std::string_view kFocusedRowMarker = " ▶ ";

// The settings cards of the runner at `pos`. `focused` is clamped to the
// runner fields; `edit` is what the focused field shows while it is edited:
// the typed text with its cursor mark (with_cursor_mark).
std::vector<kit::Line> render_settings_cards(const config::Config& draft,
                                             const std::optional<config::Config>& saved,
                                             FieldId focused, std::size_t pos,
                                             const std::optional<std::string>& edit);
// The lines of the Status box under the cards.
std::vector<kit::Line> settings_status_lines(bool editing,
                                             const std::optional<std::string>& save_error,
                                             const std::optional<ActionReport>& report);

}  // namespace korvel::tui
