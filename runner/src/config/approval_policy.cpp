#include "config/approval_policy.h"

namespace korvel::config {

ApprovalPolicySection approval_policy_defaults() {
  ApprovalPolicySection policy;
  policy.allowlist_commands = {"ls", "pwd", "git status", "git diff", "git log", "git branch"};
  policy.denylist_commands = {"rm -rf /", "git push", "sudo"};
  return policy;
}

bool approval_policy_allows_everything(const ApprovalPolicySection& policy) {
  return policy.denylist_commands.empty() && policy.auto_approve_readonly_shell &&
         policy.auto_approve_workspace_writes && policy.auto_approve_network;
}

}  // namespace korvel::config
