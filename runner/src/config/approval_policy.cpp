/*
 * Supplies the default approval policy and the fixed sentences telling what decides an agent's
 * commands when the policy does not.
 */
#include "config/approval_policy.h"

namespace korvel::config {

ApprovalPolicySection approval_policy_defaults() {
  ApprovalPolicySection policy;
  // The three automatic approvals stay false from the struct's initialisers.
  policy.allowlist_commands = {"ls", "pwd", "git status", "git diff", "git log", "git branch"};
  policy.denylist_commands = {"rm -rf /", "git push", "sudo"};
  return policy;
}

bool approval_policy_allows_everything(const ApprovalPolicySection& policy) {
  // The allow list plays no part. One deny entry or one flag left off is enough for false, so the
  // defaults above give false.
  return policy.denylist_commands.empty() && policy.auto_approve_readonly_shell &&
         policy.auto_approve_workspace_writes && policy.auto_approve_network;
}

std::optional<std::string> approval_policy_not_consulted(AgentKind kind,
                                                         const ApprovalPolicySection& policy) {
  switch (kind) {
    case AgentKind::Codex:
    case AgentKind::ClaudeCode:
    case AgentKind::Grok:
      return std::nullopt;
    // The only kind whose sentence depends on the policy: under the defaults it is the --deny-all
    // one.
    case AgentKind::OpenClaw:
      if (approval_policy_allows_everything(policy)) {
        return "the approval policy decides none of acpx's requests: acpx approves every one "
               "(--approve-all), as the policy's lists and flags leave nothing to deny";
      }
      return "the approval policy decides none of acpx's requests: acpx refuses every one "
             "(--deny-all), and none is asked of the cloud";
    case AgentKind::CursorAgent:
      return "the approval policy decides none of cursor-agent's commands: it runs them unasked "
             "(--force)";
    case AgentKind::MuseCode:
      return "the approval policy decides none of muse's commands: it runs them unasked (--yolo)";
  }
  return std::nullopt;
}

}  // namespace korvel::config
