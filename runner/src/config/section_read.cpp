// Readers of the sections inside a runner block.
#include "config/record_read.h"
#include "config/value_read.h"

namespace korvel::config::detail {
namespace {

// The five agent program sections share one shape: `binary` (defaulted) and an
// optional `model_default`.
template <typename Section>
Result<Section> read_program_section(const DocValue& value, std::string_view record) {
  TRY(expect_table(value, record));
  Section section;
  for (const auto& [key, v] : value.entries()) {
    if (key == "binary") {
      TRY_ASSIGN(section.binary, read_string(v));
    } else if (key == "model_default") {
      TRY_ASSIGN(section.model_default, read_optional_string(v));
    }
  }
  return section;
}

}  // namespace

Result<ClaudeCodeSection> read_claude_code_section(const DocValue& value) {
  return read_program_section<ClaudeCodeSection>(value, "struct ClaudeCodeSection");
}
Result<CursorAgentSection> read_cursor_agent_section(const DocValue& value) {
  return read_program_section<CursorAgentSection>(value, "struct CursorAgentSection");
}
Result<OpenClawSection> read_openclaw_section(const DocValue& value) {
  return read_program_section<OpenClawSection>(value, "struct OpenClawSection");
}
Result<GrokSection> read_grok_section(const DocValue& value) {
  return read_program_section<GrokSection>(value, "struct GrokSection");
}
Result<MuseCodeSection> read_muse_code_section(const DocValue& value) {
  return read_program_section<MuseCodeSection>(value, "struct MuseCodeSection");
}

Result<CodexSection> read_codex_section(const DocValue& value) {
  TRY(expect_table(value, "struct CodexSection"));
  CodexSection section;
  bool has_binary = false;
  for (const auto& [key, v] : value.entries()) {
    if (key == "binary") {
      TRY_ASSIGN(section.binary, read_string(v));
      has_binary = true;
    } else if (key == "codex_home") {
      TRY_ASSIGN(section.codex_home, read_optional_path(v));
    } else if (key == "path_prepend") {
      TRY_ASSIGN(section.path_prepend, read_optional_path(v));
    } else if (key == "model_token_file") {
      TRY_ASSIGN(section.model_token_file, read_optional_path(v));
    } else if (key == "model_default") {
      TRY_ASSIGN(section.model_default, read_optional_string(v));
    } else if (key == "effort_default") {
      TRY_ASSIGN(section.effort_default, read_optional_string(v));
    }
  }
  // Unlike the other program sections, a present Codex table must name its program.
  if (!has_binary) return missing_field("binary", value);
  return section;
}

Result<ApprovalPolicySection> read_approval_policy(const DocValue& value) {
  TRY(expect_table(value, "struct ApprovalPolicySection"));
  std::optional<bool> readonly_shell, workspace_writes, network;
  std::optional<std::vector<std::string>> allowlist, denylist;
  for (const auto& [key, v] : value.entries()) {
    if (key == "auto_approve_readonly_shell") {
      TRY_ASSIGN(readonly_shell, read_bool(v));
    } else if (key == "auto_approve_workspace_writes") {
      TRY_ASSIGN(workspace_writes, read_bool(v));
    } else if (key == "auto_approve_network") {
      TRY_ASSIGN(network, read_bool(v));
    } else if (key == "allowlist_commands") {
      TRY_ASSIGN(allowlist, read_string_list(v));
    } else if (key == "denylist_commands") {
      TRY_ASSIGN(denylist, read_string_list(v));
    }
  }
  // A present table replaces the default policy as a whole, so every key is required.
  if (!readonly_shell) return missing_field("auto_approve_readonly_shell", value);
  if (!workspace_writes) return missing_field("auto_approve_workspace_writes", value);
  if (!network) return missing_field("auto_approve_network", value);
  if (!allowlist) return missing_field("allowlist_commands", value);
  if (!denylist) return missing_field("denylist_commands", value);
  ApprovalPolicySection policy;
  policy.auto_approve_readonly_shell = *readonly_shell;
  policy.auto_approve_workspace_writes = *workspace_writes;
  policy.auto_approve_network = *network;
  policy.allowlist_commands = std::move(*allowlist);
  policy.denylist_commands = std::move(*denylist);
  return policy;
}

Result<WorkspaceSection> read_workspace_section(const DocValue& value) {
  TRY(expect_table(value, "struct WorkspaceSection"));
  std::optional<std::filesystem::path> working_dir;
  for (const auto& [key, v] : value.entries()) {
    if (key == "working_dir") {
      TRY_ASSIGN(working_dir, read_path(v));
    }
  }
  if (!working_dir) return missing_field("working_dir", value);
  return WorkspaceSection{std::move(*working_dir)};
}

Result<AgentKind> read_agent_kind(const DocValue& value) {
  if (value.kind() != ValueKind::String) return invalid_type(value, "a string");
  if (auto kind = agent_kind_from_spelling(value.as_string())) return *kind;
  return unknown_variant(
      value, {"codex", "claude_code", "cursor_agent", "open_claw", "grok", "muse_code"});
}

Result<AgentSection> read_agent_section(const DocValue& value) {
  TRY(expect_table(value, "struct AgentSection"));
  AgentSection section;
  for (const auto& [key, v] : value.entries()) {
    if (key == "kind") {
      TRY_ASSIGN(section.kind, read_agent_kind(v));
    }
  }
  return section;
}

}  // namespace korvel::config::detail
