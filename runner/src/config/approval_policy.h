// A runner's local approval policy: the [runner.approval_policy] table.
#pragma once

#include <string>
#include <vector>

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

// Whether the runner has chosen to let its agent act unasked: nothing on the
// deny list and every automatic approval switched on. Agents that can run
// their own approval checks (Codex) are then left to run freely; any other
// policy has them ask, so that this policy decides.
bool approval_policy_allows_everything(const ApprovalPolicySection& policy);

}  // namespace korvel::config
