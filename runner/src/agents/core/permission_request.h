// The approval request an agent's own permission prompt becomes, so that the
// runner's approval policy decides it (and hands what it cannot decide to the
// cloud) instead of the agent or its client answering by itself.
//
// The policy reads "command" and "path" from the params. They are set here
// from what the agent will actually run or write (its tool input), and any
// "command", "commandActions" or "path" the agent put beside that input is
// dropped: a harmless claim next to a harmful input must never approve it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cloud/protocol_types.h"

namespace korvel::agent {

struct PermissionApproval {
  cloud::ApprovalKind kind = cloud::ApprovalKind::Other;
  nlohmann::json params;
  std::optional<std::string> reason;
};

// `request` (an object, else an empty object) with the policy's members
// replaced by `command` and `path` where given.
nlohmann::json approval_params(nlohmann::json request, const std::optional<std::string>& command,
                               const std::optional<std::string>& path);

// A command handed over as a list of words, as one shell line that splits
// back into the same words.
std::string shell_join(const std::vector<std::string>& words);

// An Agent Client Protocol "session/request_permission" params: the tool
// call's kind ("execute", "edit", "delete", "move", "fetch"), its
// rawInput.command (a text or a list of words) and the one path it touches
// (locations and rawInput; several different paths give none).
PermissionApproval acp_permission_approval(const nlohmann::json& params);

// The option of an ACP permission request that carries `decision`: for
// accept allow_once then allow_always, for accept-for-session the reverse,
// for decline reject_once then reject_always. Nothing when none is offered.
std::optional<std::string> acp_option_for_decision(const nlohmann::json& params,
                                                   cloud::ApprovalDecision decision);

// Claude Code's "can_use_tool" control request (its `request` object): Bash
// runs input.command; Edit, MultiEdit, Write and NotebookEdit write their
// file; WebFetch and WebSearch reach the network.
PermissionApproval claude_tool_approval(const nlohmann::json& request);

}  // namespace korvel::agent
