// One [[runner]] block: a cloud project paired with a local agent program and a
// working directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "config/agent_kind.h"
#include "config/agent_sections.h"
#include "config/approval_policy.h"
#include "config/codex_section.h"
#include "util/uuid.h"

namespace korvel::config {

// [runner.workspace]: the runner's own checkout, used when it has no `workdir`.
struct WorkspaceSection {
  std::filesystem::path working_dir;  // as written; never expanded or resolved
  bool operator==(const WorkspaceSection&) const = default;
};

// [runner.agent]
struct AgentSection {
  AgentKind kind = kDefaultAgentKind;
  bool operator==(const AgentSection&) const = default;
};

// Every runner holds all nine sections whatever its kind; only the section of
// its own kind is consulted, the others are kept and written back unchanged.
struct RunnerConfig {
  std::string name;
  util::Uuid runner_id;
  std::optional<std::string> workspace_slug;
  std::optional<std::string> project_slug;
  std::optional<util::Uuid> pod_id;
  WorkspaceSection workspace;
  std::optional<std::string> workdir;  // name of a [[workdir]] block
  AgentSection agent;
  CodexSection codex;
  ClaudeCodeSection claude_code;
  CursorAgentSection cursor_agent;
  OpenClawSection openclaw;
  GrokSection grok;
  MuseCodeSection muse_code;
  ApprovalPolicySection approval_policy = approval_policy_defaults();

  bool operator==(const RunnerConfig&) const = default;
};

}  // namespace korvel::config
