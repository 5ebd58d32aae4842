// The runner's local answer to an agent's approval request: approve, deny, or
// ask (hand it to the approval router and the cloud). It reads the runner's
// [runner.approval_policy] table and, for file changes, the file system.
//
// Command lines are matched against the allow and deny lists with white-space
// runs counted as one space. A command that chains, pipes, substitutes or
// redirects (";", "&", "|", "`", "$(", ">", "<", a line break) is never
// approved by a list or by the read-only rule, because a prefix says nothing
// about what follows the operator; the deny list is still tried on each of its
// simple commands, in each of the forms deny_forms gives (command_forms.h):
// without what runs it, as the script a shell, eval, trap, a function or
// xargs runs, git without its global options and aliases. A deny match in
// any form denies.
//
// Agents wrap their commands in a shell ("/bin/bash -lc '<script>'"): the
// script is what is judged, and where the agent sends its own reading of the
// command (Codex's "commandActions"), that is judged too; a shell run in a
// form that cannot be read is never approved. Forms of harmless programs
// that run another program or write a file ("env <cmd>", "find -delete",
// "rg --pre", "git branch -D", "--output=") are never approved either, nor
// git commands that read files outside the repository or run a program the
// configuration names ("--no-index", "--ext-diff", "--textconv", "-O", "git
// diff" of a path outside the work tree, abbreviations of those options),
// nor a "git config" of any key but the few that name no program, URL,
// folder or file, nor a "git remote" or "git submodule" that changes where
// git fetches and pushes, nor a program other than the read-only ones given a
// path through ".git".
//
// A file change is never approved when it would land in a git folder (see
// path_in_git_folder; a folder laid out as one counts) or in the settings an
// agent program or a shell loads from the checkout (settings_paths.h),
// whatever auto_approve_workspace_writes says: what is written there (hooks,
// the configuration's programs, MCP servers) runs later, unasked; nor when
// the file has a second name (a hard link), which may lie anywhere, a git
// folder included. The allow list and the read-only rule approve a command
// only where it runs in the checkout's own work tree (the request's "cwd",
// when it has one; null when the agent's shell is in a folder nobody knows;
// see inside_own_work_tree): git started elsewhere obeys another
// repository's configuration.
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "cloud/protocol_types.h"
#include "config/approval_policy.h"
#include "run/git_folder.h"

namespace korvel::run {

enum class PolicyVerdict { Approve, Deny, Ask };

// `workspace_root`: the checkout the agent works in. Never fails.
PolicyVerdict evaluate_approval_policy(const config::ApprovalPolicySection& policy,
                                       const std::filesystem::path& workspace_root,
                                       cloud::ApprovalKind kind, const nlohmann::json& params);

// Where a request was judged: the runner's name and the run ("run_id") or
// chat session ("chat_session_id") it came from.
struct PolicyScope {
  std::string_view runner;
  std::string_view key;
  std::string id;
};

// Logs a verdict the policy gave by itself (approve or deny; ask is the
// router's to log) at INFO under korvel::approval::policy, with the scope,
// the kind and the command (or, without one, the path), cut at 200
// characters; the log escapes what it writes.
void log_policy_verdict(PolicyVerdict verdict, const PolicyScope& scope, cloud::ApprovalKind kind,
                        const nlohmann::json& params);

// Whether one list pattern covers a (simple) command: both trimmed and their
// white-space runs turned into single spaces; a trailing "*" (and the blank
// before it) dropped; then equal, or the command starts with the pattern and a
// space. Case-sensitive. "*" and "" cover only the empty command.
bool match_command_pattern(std::string_view command, std::string_view pattern);

// True when the command holds a chaining, piping, substitution or redirection
// character (see above).
bool is_compound_command(std::string_view command);

}  // namespace korvel::run
