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

}  // namespace korvel::config
