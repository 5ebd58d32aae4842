// The agent programs a runner can drive.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace korvel::config {

// Declaration order matters: it is the order error messages and help list them in.
enum class AgentKind : unsigned char {
  Codex,  // the default
  ClaudeCode,
  CursorAgent,
  OpenClaw,
  Grok,
  MuseCode,
};

inline constexpr std::array<AgentKind, 6> kAllAgentKinds = {
    AgentKind::Codex,    AgentKind::ClaudeCode, AgentKind::CursorAgent,
    AgentKind::OpenClaw, AgentKind::Grok,       AgentKind::MuseCode,
};

inline constexpr AgentKind kDefaultAgentKind = AgentKind::Codex;

// The spelling in config.toml, the JSON form and the agent package manifest:
// "codex", "claude_code", "cursor_agent", "open_claw", "grok", "muse_code".
std::string_view agent_kind_spelling(AgentKind kind);

// The display name: "Codex", "ClaudeCode", "CursorAgent", "OpenClaw", "Grok", "MuseCode".
std::string_view agent_kind_display_name(AgentKind kind);

// Exact, case-sensitive match against the spellings above.
std::optional<AgentKind> agent_kind_from_spelling(std::string_view text);

}  // namespace korvel::config
