// Reader of the [[runner]] list and its blocks.
#include "config/record_read.h"
#include "config/value_read.h"

namespace korvel::config::detail {

Result<std::vector<RunnerConfig>> read_runner_list(const DocValue& value) {
  if (value.kind() != ValueKind::Array) return invalid_type(value, "a sequence");
  std::vector<RunnerConfig> runners;
  for (const DocValue& element : value.elements()) {
    TRY_ASSIGN(RunnerConfig runner, read_runner(element));
    runners.push_back(std::move(runner));
  }
  return runners;
}

Result<RunnerConfig> read_runner(const DocValue& value) {
  TRY(expect_table(value, "struct RunnerConfig"));
  RunnerConfig runner;
  bool has_name = false, has_id = false, has_workspace = false;
  for (const auto& [key, v] : value.entries()) {
    if (key == "name") {
      TRY_ASSIGN(runner.name, read_string(v));
      has_name = true;
    } else if (key == "runner_id") {
      TRY_ASSIGN(runner.runner_id, read_uuid(v));
      has_id = true;
    } else if (key == "workspace_slug") {
      TRY_ASSIGN(runner.workspace_slug, read_optional_string(v));
    } else if (key == "project_slug") {
      TRY_ASSIGN(runner.project_slug, read_optional_string(v));
    } else if (key == "pod_id") {
      TRY_ASSIGN(runner.pod_id, read_optional_uuid(v));
    } else if (key == "workspace") {
      TRY_ASSIGN(runner.workspace, read_workspace_section(v));
      has_workspace = true;
    } else if (key == "workdir") {
      TRY_ASSIGN(runner.workdir, read_optional_string(v));
    } else if (key == "agent") {
      TRY_ASSIGN(runner.agent, read_agent_section(v));
    } else if (key == "codex") {
      TRY_ASSIGN(runner.codex, read_codex_section(v));
    } else if (key == "claude_code") {
      TRY_ASSIGN(runner.claude_code, read_claude_code_section(v));
    } else if (key == "cursor_agent") {
      TRY_ASSIGN(runner.cursor_agent, read_cursor_agent_section(v));
    } else if (key == "openclaw") {
      TRY_ASSIGN(runner.openclaw, read_openclaw_section(v));
    } else if (key == "grok") {
      TRY_ASSIGN(runner.grok, read_grok_section(v));
    } else if (key == "muse_code") {
      TRY_ASSIGN(runner.muse_code, read_muse_code_section(v));
    } else if (key == "approval_policy") {
      TRY_ASSIGN(runner.approval_policy, read_approval_policy(v));
    }
  }
  if (!has_name) return missing_field("name", value);
  if (!has_id) return missing_field("runner_id", value);
  if (!has_workspace) return missing_field("workspace", value);
  return runner;
}

}  // namespace korvel::config::detail
