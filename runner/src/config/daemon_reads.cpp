#include "config/daemon_reads.h"

#include <utility>

#include "config/agent_kind.h"
#include "config/agent_sections.h"
#include "config/codex_section.h"

namespace korvel::config {
namespace {

// Only the section of the runner's own kind is consulted; the others are
// kept for a later change of kind.
void keep_own_program_section(RunnerConfig& r) {
  const AgentKind kind = r.agent.kind;
  if (kind != AgentKind::Codex) r.codex = default_codex_section();
  if (kind != AgentKind::ClaudeCode) r.claude_code = default_claude_code_section();
  if (kind != AgentKind::CursorAgent) r.cursor_agent = default_cursor_agent_section();
  if (kind != AgentKind::OpenClaw) r.openclaw = default_openclaw_section();
  if (kind != AgentKind::Grok) r.grok = default_grok_section();
  if (kind != AgentKind::MuseCode) r.muse_code = default_muse_code_section();
}

}  // namespace

Config daemon_read_part(Config config) {
  config.version = Config{}.version;
  if (config.cli) {
    config.cli->default_project.reset();
    // A section without the two keys the daemon reads is, to it, no section.
    if (!config.cli->token && !config.cli->workspace_slug) config.cli.reset();
  }
  for (RunnerConfig& r : config.runner) keep_own_program_section(r);
  return config;
}

bool daemon_reads_differ(const Config& running, const Config& saved) {
  return !(daemon_read_part(running) == daemon_read_part(saved));
}

}  // namespace korvel::config
