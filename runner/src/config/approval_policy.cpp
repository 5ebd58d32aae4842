#include "config/approval_policy.h"

namespace korvel::config {

ApprovalPolicySection approval_policy_defaults() {
  ApprovalPolicySection policy;
  policy.allowlist_commands = {"ls", "pwd", "git status", "git diff", "git log", "git branch"};
  policy.denylist_commands = {"rm -rf /", "git push", "sudo"};
  return policy;
}

}  // namespace korvel::config
