// The program sections of the five agents that need only a program and a model:
// [runner.claude_code], [runner.cursor_agent], [runner.openclaw], [runner.grok],
// [runner.muse_code]. (Codex has a section of its own, codex_section.h.)
#pragma once

#include <optional>
#include <string>

namespace korvel::config {

struct ClaudeCodeSection {
  std::string binary = "claude";
  std::optional<std::string> model_default;
  bool operator==(const ClaudeCodeSection&) const = default;
};

struct CursorAgentSection {
  std::string binary = "cursor-agent";
  std::optional<std::string> model_default;
  bool operator==(const CursorAgentSection&) const = default;
};

// OpenClaw runs through the Agent Client Protocol client `acpx`. The section key
// is `openclaw` while the agent kind is spelled "open_claw".
struct OpenClawSection {
  std::string binary = "acpx";
  std::optional<std::string> model_default;
  bool operator==(const OpenClawSection&) const = default;
};

struct GrokSection {
  std::string binary = "grok";
  std::optional<std::string> model_default;
  bool operator==(const GrokSection&) const = default;
};

struct MuseCodeSection {
  std::string binary = "muse";
  std::optional<std::string> model_default;
  bool operator==(const MuseCodeSection&) const = default;
};

inline ClaudeCodeSection default_claude_code_section() { return {}; }
inline CursorAgentSection default_cursor_agent_section() { return {}; }
inline OpenClawSection default_openclaw_section() { return {}; }
inline GrokSection default_grok_section() { return {}; }
inline MuseCodeSection default_muse_code_section() { return {}; }

}  // namespace korvel::config
