#include "run/approval_policy.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/dirs.h"
#include "platform/path_syntax.h"
#include "platform/system_shell.h"
#include "run/command_forms.h"
#include "run/git_folder.h"
#include "run/settings_paths.h"
#include "run/shell_words.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/text.h"

namespace korvel::run {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPolicyTarget = "korvel::approval::policy";

constexpr std::array<std::string_view, 17> kReadOnlyWords = {
    "ls",   "wc",   "rg",   "cat",  "pwd",  "env",   "head",   "tail",  "grep",
    "find", "file", "stat", "echo", "date", "which", "whoami", "printf"};

bool any_pattern_matches(const std::vector<std::string>& patterns, std::string_view command) {
  for (const std::string& p : patterns) {
    if (match_command_pattern(command, p)) return true;
  }
  return false;
}

bool denied(const config::ApprovalPolicySection& policy, std::string_view command) {
  for (const std::string& form : deny_forms(command)) {
    if (any_pattern_matches(policy.denylist_commands, form)) return true;
  }
  return false;
}

bool is_read_only(std::string_view command) {
  std::vector<std::string_view> words = util::split_white_space(command);
  if (words.empty()) return false;
  for (std::string_view w : kReadOnlyWords) {
    if (words.front() == w) return true;
  }
  return false;
}

bool starts_with_any(std::string_view word, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (word.starts_with(p)) return true;
  }
  return false;
}

bool equals_any(std::string_view word, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (word == s) return true;
  }
  return false;
}

// Whether a long option is one of `options` or, as git and GNU's option
// parsers read an unambiguous abbreviation, a prefix of one ("--ext" is
// "--ext-diff"). A prefix of several counts too: it is refused or taken for
// one of them, and either way not approved.
bool abbreviates_any(std::string_view word, std::initializer_list<std::string_view> options) {
  if (!word.starts_with("--")) return false;
  const std::string_view name = word.substr(0, word.find('='));
  for (std::string_view option : options) {
    if (name == option || (name.size() >= 4 && option.starts_with(name))) return true;
  }
  return false;
}

// "git branch" lists branches, but with these options or a branch name it
// deletes, moves, copies, creates or re-points one.
bool git_branch_writes(const std::vector<std::string>& args) {
  bool listing = false;
  bool named = false;
  for (const std::string& a : args) {
    if (equals_any(a, {"-l", "--list", "--contains", "--no-contains", "--merged", "--no-merged",
                       "--points-at"}) ||
        starts_with_any(
            a, {"--contains=", "--no-contains=", "--merged=", "--no-merged=", "--points-at="})) {
      listing = true;
      continue;
    }
    if (equals_any(a, {"--delete", "--move", "--copy", "--force", "--set-upstream-to",
                       "--unset-upstream", "--edit-description", "--track", "--create-reflog"}) ||
        starts_with_any(a, {"--set-upstream-to=", "--track="})) {
      return true;
    }
    if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
      // A bundle of short options ("-vD") deletes as "-D" does.
      if (a.find_first_of("dDmMcCfut") != std::string::npos) return true;
      continue;
    }
    if (!a.starts_with('-')) named = true;
  }
  return named && !listing;
}

// Options with which a git command reads a file of any path or runs a
// program its configuration names: "--no-index" (two files anywhere),
// "--ext-diff" and "--textconv" (the configured diff and conversion
// programs), "-O<file>" (an order file) and "-O"/"--open-files-in-pager"
// (git grep's pager).
bool git_reads_outside_or_runs(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (abbreviates_any(a, {"--no-index", "--ext-diff", "--textconv", "--open-files-in-pager"})) {
      return true;
    }
    if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('O') != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Run in a work tree, "git diff" with a path outside it compares two files as
// "--no-index" does: a path that leaves the work tree (absolute, from the
// home folder, with a ".." component, or through an expansion) makes it a
// read of any file.
bool git_diff_reads_outside(const std::vector<std::string>& args) {
  for (const std::string& word : args) {
    if (word.starts_with('-') && word != "-") continue;
    // Every separator git takes is read as "/"; a volume ("C:\x", "C:x" on
    // Windows; a share "\\host\x" reads as "//host/x") or a variable of the
    // system's own shell ("%USERPROFILE%") leaves the work tree too.
    std::string a = word;
    for (char& c : a) {
      if (platform::is_path_separator(c)) c = '/';
    }
    if (platform::path_names_volume_or_stream(a) || platform::names_system_shell_variable(a)) {
      return true;
    }
    if (a.starts_with('/') || a.starts_with('~') || a.find('$') != std::string::npos) return true;
    if (a == ".." || a.starts_with("../") || a.ends_with("/..") ||
        a.find("/../") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The settings a "git config" may name and still be approved: those that
// name no program, URL, folder, file or further configuration. Every other
// key is asked, whatever its section: git has more keys that run a program
// (core.fsmonitor, diff.<driver>.command, filter.<driver>.clean,
// gpg.program, ...) or send work elsewhere (remote.<name>.pushurl,
// url.<base>.insteadOf, ...) than a list of them would keep up with.
bool harmless_config_key(std::string_view key) {
  const std::string k = util::ascii_lower(key);
  const std::size_t dot = k.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 >= k.size()) return false;
  const std::string_view section = std::string_view(k).substr(0, dot);
  const bool two_levels = k.find('.', dot + 1) == std::string::npos;
  if (two_levels && equals_any(section, {"color", "advice", "column", "i18n", "rerere"}))
    return true;
  return equals_any(k, {"user.name",
                        "user.email",
                        "user.useconfigonly",
                        "init.defaultbranch",
                        "pull.rebase",
                        "pull.ff",
                        "push.default",
                        "push.autosetupremote",
                        "push.followtags",
                        "fetch.prune",
                        "fetch.prunetags",
                        "branch.autosetupmerge",
                        "branch.autosetuprebase",
                        "branch.sort",
                        "rebase.autostash",
                        "rebase.autosquash",
                        "rebase.updaterefs",
                        "merge.ff",
                        "merge.conflictstyle",
                        "diff.renames",
                        "diff.algorithm",
                        "diff.colormoved",
                        "diff.mnemonicprefix",
                        "diff.noprefix",
                        "diff.context",
                        "commit.verbose",
                        "commit.cleanup",
                        "commit.status",
                        "tag.sort",
                        "log.date",
                        "log.decorate",
                        "log.abbrevcommit",
                        "log.follow",
                        "status.short",
                        "status.branch",
                        "status.showuntrackedfiles"});
}

// "git config" (either syntax) that names a key or section other than the
// harmless ones, or edits the file as a whole.
bool git_config_not_harmless(const std::vector<std::string>& args) {
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-e" || a == "--edit" || a == "edit") return true;
    if (equals_any(a, {"-f", "--file", "--blob", "--type", "--default", "--comment", "--value"})) {
      ++i;
      continue;
    }
    if (!a.starts_with('-')) names.push_back(a);
  }
  if (!names.empty() && equals_any(names.front(), {"set", "unset", "get", "list", "rename-section",
                                                   "remove-section"})) {
    names.erase(names.begin());
  }
  if (names.empty()) return false;
  // The key, or both sections of a rename; the rest are values.
  const bool renames = std::find(args.begin(), args.end(), "--rename-section") != args.end() ||
                       std::find(args.begin(), args.end(), "rename-section") != args.end();
  const std::size_t keys = renames ? std::min<std::size_t>(2, names.size()) : 1;
  for (std::size_t k = 0; k < keys; ++k) {
    if (!harmless_config_key(names[k].substr(0, names[k].find('=')))) return true;
  }
  return false;
}

// "git remote" that adds, renames, removes or re-points a remote: where
// later fetches and pushes go.
bool git_remote_writes(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a.starts_with('-')) continue;
    return equals_any(a, {"add", "rename", "remove", "rm", "set-head", "set-branches", "set-url"});
  }
  return false;
}

// "git submodule" other than its reports: the others copy URLs from the
// tree's .gitmodules into the configuration, fetch from them, or run a
// command in each submodule ("foreach").
bool git_submodule_not_read_only(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a.starts_with('-')) continue;
    return !equals_any(a, {"status", "summary"});
  }
  return false;
}

bool git_not_read_only(const std::vector<std::string>& args) {
  std::size_t i = 0;
  // Global options before the subcommand: -c and --config-env set a
  // configuration that can name programs to run (a pager, an editor).
  for (; i < args.size() && args[i].starts_with('-'); ++i) {
    const std::string& a = args[i];
    if (equals_any(a, {"-c", "--config-env", "--exec-path"}) ||
        starts_with_any(a, {"--config-env=", "--exec-path="})) {
      return true;
    }
    if (a == "-C" || a == "--git-dir" || a == "--work-tree" || a == "--namespace") ++i;
  }
  if (i >= args.size()) return false;
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  if (args[i] == "config") return git_config_not_harmless(rest);
  if (args[i] == "remote") return git_remote_writes(rest);
  if (args[i] == "submodule") return git_submodule_not_read_only(rest);
  if (args[i] == "branch") return git_branch_writes(rest);
  if (args[i] == "diff") return git_diff_reads_outside(rest);
  return false;
}

// Forms of otherwise harmless programs that run another program or write a
// file; like a compound command, they are never approved by a list or by the
// read-only rule.
bool runs_or_writes(std::string_view command) {
  std::vector<std::string> words = command_words(command);
  std::size_t first = 0;
  while (first < words.size() && is_assignment_word(words[first])) ++first;
  if (first >= words.size()) return false;
  std::string_view program = program_name(words[first]);
  std::vector<std::string> args(words.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                                words.end());
  if (program == "env") return !args.empty();
  // What is written into a git folder (hooks, the configuration) or into a
  // program's settings runs later, unasked; only the read-only programs may
  // name one.
  const bool read_only_program =
      std::find(kReadOnlyWords.begin(), kReadOnlyWords.end(), program) != kReadOnlyWords.end();
  if (!read_only_program) {
    for (const std::string& a : args) {
      if (names_git_folder(a) || word_names_settings(a)) return true;
    }
    if (platform::shell_keeps_backslashes()) {
      // The system's shell takes a backslash as it stands, where the split
      // above took it for an escape (".git\hooks" became ".githooks"): the
      // words as written are looked at too.
      for (std::string_view a : util::split_white_space(command)) {
        if (names_git_folder(a) || word_names_settings(a)) return true;
      }
    }
  }
  // Programs whose "-o" is not an output file.
  bool o_is_output =
      !equals_any(program, {"ls", "grep", "egrep", "fgrep", "rg", "find", "echo", "printf"});
  for (const std::string& a : args) {
    if (abbreviates_any(a, {"--output", "--output-file"}) || a.starts_with("--output")) return true;
    // "-o FILE", "-oFILE", and "-o" bundled after other short options ("-ro").
    if (o_is_output && a.size() > 1 && a[0] == '-' && a[1] != '-' &&
        a.find('o') != std::string::npos) {
      return true;
    }
    if (program == "find" && equals_any(a, {"-delete", "-exec", "-execdir", "-ok", "-okdir",
                                            "-fprint", "-fprint0", "-fprintf", "-fls"})) {
      return true;
    }
    if (program == "rg" && (a == "--pre" || a.starts_with("--pre="))) return true;
    if (program == "date" && (a == "-s" || a == "--set" || a.starts_with("--set="))) return true;
    if (program == "file" && (a == "-C" || a == "--compile")) return true;
  }
  if (program == "git") {
    if (platform::shell_keeps_backslashes()) {
      // The words after git's as the system's shell reads them, backslashes
      // kept ("..\x").
      std::vector<std::string> written;
      bool after_git = false;
      for (std::string_view w : util::split_white_space(command)) {
        while (!w.empty() && (w.front() == '"' || w.front() == '\'')) w.remove_prefix(1);
        while (!w.empty() && (w.back() == '"' || w.back() == '\'')) w.remove_suffix(1);
        if (after_git) written.emplace_back(w);
        after_git = after_git || w == words[first];
      }
      if (git_not_read_only(written)) return true;
    }
    return git_not_read_only(args) || git_reads_outside_or_runs(args);
  }
  return false;
}

}  // namespace

bool is_compound_command(std::string_view command) {
  for (std::size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (c == ';' || c == '&' || c == '|' || c == '`' || c == '>' || c == '<' || c == '\n' ||
        c == '\r') {
      return true;
    }
    if (c == '$' && i + 1 < command.size() && command[i + 1] == '(') return true;
  }
  return false;
}

bool match_command_pattern(std::string_view command, std::string_view pattern) {
  std::string cmd = collapse_white_space(command);
  std::string pat = collapse_white_space(pattern);
  if (!pat.empty() && pat.back() == '*') {
    pat.pop_back();
    // "git *" means "git" and its arguments; the blank before the star is not
    // part of the command word.
    while (!pat.empty() && pat.back() == ' ') pat.pop_back();
  }
  if (cmd == pat) return true;
  if (pat.empty()) return false;
  return cmd.size() > pat.size() && cmd.compare(0, pat.size(), pat) == 0 && cmd[pat.size()] == ' ';
}

namespace {

// The command lines a request asks to run, as the policy judges them.
struct RequestedCommands {
  std::vector<std::string> texts;
  bool opaque = false;  // a wrapper that could not be read: never approved
};

// The request's "command" (a shell wrapper peeled off) and, where the agent
// parsed the command itself (Codex's "commandActions"), those commands too.
RequestedCommands requested_commands(const nlohmann::json& params) {
  RequestedCommands out;
  if (!params.is_object()) return out;
  if (auto it = params.find("command"); it != params.end() && it->is_string()) {
    UnwrappedCommand inner = unwrap_shell_command(util::trim(it->get_ref<const std::string&>()));
    out.opaque = inner.opaque;
    out.texts.emplace_back(util::trim(inner.text));
  }
  if (auto it = params.find("commandActions"); it != params.end() && it->is_array()) {
    std::string joined;
    for (const nlohmann::json& action : *it) {
      auto c = action.is_object() ? action.find("command") : action.end();
      if (!action.is_object() || c == action.end() || !c->is_string()) continue;
      UnwrappedCommand inner = unwrap_shell_command(util::trim(c->get_ref<const std::string&>()));
      out.opaque = out.opaque || inner.opaque;
      // Several actions are several commands: judged as one chained line.
      if (!joined.empty()) joined.append(" && ");
      joined.append(util::trim(inner.text));
    }
    if (!joined.empty()) out.texts.push_back(std::move(joined));
  }
  return out;
}

// Whether the request's command runs in the checkout's own work tree: no
// "cwd" (the agent's own folder, the checkout), or one inside it that no
// other repository claims. A "cwd" of null says the folder is not known (a
// shell that keeps its folder between commands went where nobody could
// follow): never approved.
bool runs_in_own_work_tree(const fs::path& workspace_root, const nlohmann::json& params) {
  auto it = params.is_object() ? params.find("cwd") : params.end();
  if (!params.is_object() || it == params.end()) return true;
  if (!it->is_string()) return false;
  return inside_own_work_tree(workspace_root,
                              util::path_from_utf8(it->get_ref<const std::string&>()));
}

bool approved_by_command_rules(const config::ApprovalPolicySection& policy,
                               std::string_view command) {
  if (is_compound_command(command) || runs_or_writes(command)) return false;
  // A prefix says nothing about a command whose reading stops short.
  if (read_command_line(command).unknowable) return false;
  if (any_pattern_matches(policy.allowlist_commands, command)) return true;
  return policy.auto_approve_readonly_shell && is_read_only(command);
}

}  // namespace

PolicyVerdict evaluate_approval_policy(const config::ApprovalPolicySection& policy,
                                       const fs::path& workspace_root, cloud::ApprovalKind kind,
                                       const nlohmann::json& params) {
  RequestedCommands commands = requested_commands(params);
  if (!commands.texts.empty()) {
    for (const std::string& command : commands.texts) {
      if (denied(policy, command)) return PolicyVerdict::Deny;
    }
    bool approved = !commands.opaque && runs_in_own_work_tree(workspace_root, params);
    for (const std::string& command : commands.texts) {
      approved = approved && approved_by_command_rules(policy, command);
    }
    if (approved) return PolicyVerdict::Approve;
  }
  switch (kind) {
    case cloud::ApprovalKind::FileChange: {
      if (!policy.auto_approve_workspace_writes || !params.is_object()) return PolicyVerdict::Ask;
      auto it = params.find("path");
      if (it == params.end() || !it->is_string()) return PolicyVerdict::Ask;
      const fs::path path = util::path_from_utf8(it->get_ref<const std::string&>());
      // The repository's own folder is no workspace, nor are the settings
      // the agent programs and shells load from the checkout: what is
      // written there (hooks, the configuration's programs, MCP servers, a
      // folder's entry script) runs later, unasked.
      if (path_in_git_folder(workspace_root, path) || path_in_settings(workspace_root, path)) {
        return PolicyVerdict::Ask;
      }
      // A second name of a file may be one in a git folder, or anywhere.
      if (platform::regular_file_link_count(path).value_or(1) > 1) return PolicyVerdict::Ask;
      return path_inside_workspace(workspace_root, path) ? PolicyVerdict::Approve
                                                         : PolicyVerdict::Ask;
    }
    case cloud::ApprovalKind::NetworkAccess:
      return policy.auto_approve_network ? PolicyVerdict::Approve : PolicyVerdict::Ask;
    case cloud::ApprovalKind::CommandExecution:
    case cloud::ApprovalKind::Other:
      return PolicyVerdict::Ask;
  }
  return PolicyVerdict::Ask;
}

void log_policy_verdict(PolicyVerdict verdict, const PolicyScope& scope, cloud::ApprovalKind kind,
                        const nlohmann::json& params) {
  if (verdict == PolicyVerdict::Ask) return;
  constexpr std::size_t kShownChars = 200;
  std::string_view what_key = "command";
  std::string what;
  if (params.is_object()) {
    for (std::string_view key : {"command", "path"}) {
      auto it = params.find(key);
      if (it == params.end() || !it->is_string()) continue;
      what_key = key;
      what = std::string(util::first_chars(it->get_ref<const std::string&>(), kShownChars));
      break;
    }
  }
  util::log::info(kPolicyTarget,
                  verdict == PolicyVerdict::Deny ? "approval policy denied a request"
                                                 : "approval policy approved a request",
                  {{"runner", scope.runner},
                   {scope.key, scope.id},
                   {"kind", cloud::wire_name(kind)},
                   {what_key, what}});
}

}  // namespace korvel::run
