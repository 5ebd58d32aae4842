// The runner's local answer to an agent's approval request: approve, deny, or
// ask (hand it to the approval router and the cloud). It reads the runner's
// [runner.approval_policy] table and, for file changes, the file system.
//
// Command lines are matched against the allow and deny lists with white-space
// runs counted as one space. A command that chains, pipes, substitutes or
// redirects (";", "&", "|", "`", "$(", ">", "<", a line break) is never
// approved by a list or by the read-only rule, because a prefix says nothing
// about what follows the operator; the deny list is still tried on each of its
// simple commands, and also with a program named by a path ("/usr/bin/sudo")
// taken by its last component.
//
// Agents wrap their commands in a shell ("/bin/bash -lc '<script>'"): the
// script is what is judged, and where the agent sends its own reading of the
// command (Codex's "commandActions"), that is judged too; a shell run in a
// form that cannot be read is never approved. Forms of harmless programs
// that run another program or write a file ("env <cmd>", "find -delete",
// "rg --pre", "git branch -D", "--output=") are never approved either.
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "cloud/protocol_types.h"
#include "config/approval_policy.h"

namespace korvel::run {

enum class PolicyVerdict { Approve, Deny, Ask };

// `workspace_root`: the checkout the agent works in. Never fails.
PolicyVerdict evaluate_approval_policy(const config::ApprovalPolicySection& policy,
                                       const std::filesystem::path& workspace_root,
                                       cloud::ApprovalKind kind, const nlohmann::json& params);

// Whether one list pattern covers a (simple) command: both trimmed and their
// white-space runs turned into single spaces; a trailing "*" (and the blank
// before it) dropped; then equal, or the command starts with the pattern and a
// space. Case-sensitive. "*" and "" cover only the empty command.
bool match_command_pattern(std::string_view command, std::string_view pattern);

// True when the command holds a chaining, piping, substitution or redirection
// character (see above).
bool is_compound_command(std::string_view command);

// Whether `path` lies inside `root` (links resolved; for a path that does not
// exist yet, its nearest existing ancestor, with no ".." beyond it).
bool path_inside_workspace(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace korvel::run
