// Checks and small routines shared by the commands that register runners
// (`runner add`, `connect`, the managed provisioning) and the terminal UI's
// forms: the runner-name message, model and effort resolution, the
// working-directory overlap rule, the warning printer, and the errors of the
// one-time-token enrollment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cloud/transport_error.h"
#include "config/agent_kind.h"
#include "config/agent_sections.h"
#include "config/codex_section.h"
#include "config/runner_config.h"
#include "util/result.h"

namespace korvel::cli {

// The display names the runner commands use: "Codex", "Claude Code", "Cursor",
// "OpenClaw", "Grok", "Muse Code".
std::string_view agent_display_name(config::AgentKind kind);

// "⚠ {message}" on standard error, orange on a terminal unless NO_COLOR is set.
void print_warning(std::string_view message);

// The six agent sections of a new runner, with the model (and, for Codex, the
// reasoning effort) kept only where it applies; what cannot be used is dropped
// with a warning.
struct AgentSections {
  config::CodexSection codex;
  config::ClaudeCodeSection claude_code;
  config::CursorAgentSection cursor_agent;
  config::OpenClawSection openclaw;
  config::GrokSection grok;
  config::MuseCodeSection muse_code;
};
AgentSections resolve_model_and_effort(config::AgentKind kind,
                                       const std::optional<std::string>& model,
                                       const std::optional<std::string>& effort);
// Puts the sections into a runner block.
void apply_agent_sections(config::RunnerConfig& runner, AgentSections sections);

// Refuses a working directory equal to, or nested with, a configured runner's.
Status check_working_dir_overlap(const std::vector<config::RunnerConfig>& runners,
                                 const std::filesystem::path& working_dir);

// What went wrong with a one-time-token enrollment, as the terminal UI's legacy
// form shows it.
struct LegacyEnrollError {
  enum class Kind {
    NoConfiguration,
    LoadFailed,
    Other,
    InvalidToken,
    TokenUsed,
    RunnerRevoked,
    Network,
    Http,
    CredentialsWriteFailed,
    ConfigWriteFailed,
  };
  Kind kind = Kind::Other;
  std::string text;          // the wrapped error's text, or the network text / body
  std::uint16_t status = 0;  // Http
  std::string display() const;
};
LegacyEnrollError classify_enrollment_error(const cloud::TransportError& error);

}  // namespace korvel::cli
