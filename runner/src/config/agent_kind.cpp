/*
 * Gives each agent kind its two fixed texts and finds a kind by its spelling. The lookup has no
 * table of its own: it compares the text with the spelling of each entry in kAllAgentKinds, so a
 * kind left out of that array could be written but not read back.
 */
#include "config/agent_kind.h"

namespace korvel::config {

std::string_view agent_kind_spelling(AgentKind kind) {
  switch (kind) {
    case AgentKind::Codex:
      return "codex";
    case AgentKind::ClaudeCode:
      return "claude_code";
    case AgentKind::CursorAgent:
      return "cursor_agent";
    case AgentKind::OpenClaw:
      return "open_claw";
    case AgentKind::Grok:
      return "grok";
    case AgentKind::MuseCode:
      return "muse_code";
  }
  // Reached only by a value outside the enumerators, which gets the default kind's spelling.
  return "codex";
}

std::string_view agent_kind_display_name(AgentKind kind) {
  switch (kind) {
    case AgentKind::Codex:
      return "Codex";
    case AgentKind::ClaudeCode:
      return "ClaudeCode";
    case AgentKind::CursorAgent:
      return "CursorAgent";
    case AgentKind::OpenClaw:
      return "OpenClaw";
    case AgentKind::Grok:
      return "Grok";
    case AgentKind::MuseCode:
      return "MuseCode";
  }
  return "Codex";
}

std::optional<AgentKind> agent_kind_from_spelling(std::string_view text) {
  for (AgentKind kind : kAllAgentKinds) {
    if (agent_kind_spelling(kind) == text) return kind;
  }
  return std::nullopt;
}

}  // namespace korvel::config
