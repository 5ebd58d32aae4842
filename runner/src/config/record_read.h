// The record readers of config.toml, shared by the TOML and the JSON form.
//
// One set of rules for both: keys match exactly, unknown keys are skipped with
// their values, keys are visited in document order and the first failure wins,
// missing required fields are reported after the walk in declaration order.
#pragma once

#include <optional>
#include <vector>

#include "config/config.h"
#include "config/doc_value.h"
#include "util/result.h"

namespace korvel::config::detail {

Result<Config> read_config(const DocValue& value);
Result<DaemonConfig> read_daemon_config(const DocValue& value);
Result<std::optional<CliSection>> read_cli_section(const DocValue& value);

Result<std::vector<RunnerConfig>> read_runner_list(const DocValue& value);
Result<RunnerConfig> read_runner(const DocValue& value);
Result<WorkspaceSection> read_workspace_section(const DocValue& value);
Result<AgentSection> read_agent_section(const DocValue& value);
Result<AgentKind> read_agent_kind(const DocValue& value);

Result<CodexSection> read_codex_section(const DocValue& value);
Result<ClaudeCodeSection> read_claude_code_section(const DocValue& value);
Result<CursorAgentSection> read_cursor_agent_section(const DocValue& value);
Result<OpenClawSection> read_openclaw_section(const DocValue& value);
Result<GrokSection> read_grok_section(const DocValue& value);
Result<MuseCodeSection> read_muse_code_section(const DocValue& value);
Result<ApprovalPolicySection> read_approval_policy(const DocValue& value);

Result<std::vector<WorkdirConfig>> read_workdir_list(const DocValue& value);
Result<WorkdirConfig> read_workdir(const DocValue& value);
Result<CleanMode> read_clean_mode(const DocValue& value);

}  // namespace korvel::config::detail
