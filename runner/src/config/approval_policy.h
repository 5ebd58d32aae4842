// A runner's local approval policy: the [runner.approval_policy] table.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/agent_kind.h"

namespace korvel::config {

struct ApprovalPolicySection {
  bool auto_approve_readonly_shell = false;
  bool auto_approve_workspace_writes = false;
  bool auto_approve_network = false;
  std::vector<std::string> allowlist_commands;  // order and duplicates kept
  std::vector<std::string> denylist_commands;

  bool operator==(const ApprovalPolicySection&) const = default;
};

// The policy of a runner block without the table, and of newly created blocks:
// nothing approved automatically; allow "ls", "pwd", "git status", "git diff",
// "git log", "git branch"; deny "rm -rf /", "git push", "sudo".
ApprovalPolicySection approval_policy_defaults();

// Whether the lists and flags leave nothing to deny: an empty deny list and
// every automatic approval switched on. Even such a policy asks about a
// command on no list, so the agents that can hand a request on (Codex, Claude
// Code, Grok) always ask and the policy decides. Only acpx (OpenClaw), which
// cannot hand one on, reads this: it approves every request under such a
// policy and refuses every one under any other.
bool approval_policy_allows_everything(const ApprovalPolicySection& policy);

// For a kind whose agent cannot hand a request on (OpenClaw, Cursor Agent,
// Muse Code), the one line that says what decides its commands instead of
// the policy; nothing for the kinds the policy decides for.
std::optional<std::string> approval_policy_not_consulted(AgentKind kind,
                                                         const ApprovalPolicySection& policy);

}  // namespace korvel::config
