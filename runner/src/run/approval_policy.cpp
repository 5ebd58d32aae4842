#include "run/approval_policy.h"

#include <array>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "run/shell_words.h"
#include "util/text.h"

namespace korvel::run {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 17> kReadOnlyWords = {
    "ls",   "wc",   "rg",   "cat",  "pwd",  "env",   "head",   "tail",  "grep",
    "find", "file", "stat", "echo", "date", "which", "whoami", "printf"};

// The text trimmed, with every run of Unicode white space as one U+0020.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    util::DecodedChar c = util::decode_utf8_at(text, pos);
    if (c.length == 0) break;
    if (c.valid && util::is_white_space(c.code_point)) {
      in_space = true;
    } else {
      if (in_space && !out.empty()) out.push_back(' ');
      in_space = false;
      out.append(text.substr(pos, c.length));
    }
    pos += c.length;
  }
  return out;
}

bool is_separator(char c) {
  switch (c) {
    case ';':
    case '&':
    case '|':
    case '`':
    case '>':
    case '<':
    case '\n':
    case '\r':
    case '(':
    case ')':
      return true;
    default:
      return false;
  }
}

// The simple commands of a command line: the segments between operators.
std::vector<std::string> simple_commands(std::string_view command) {
  std::vector<std::string> out;
  std::string current;
  for (char c : command) {
    if (is_separator(c)) {
      out.push_back(collapse_white_space(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  out.push_back(collapse_white_space(current));
  return out;
}

// Programs that run the rest of their command line as another command.
constexpr std::array<std::string_view, 7> kRunsItsArguments = {"env",  "command", "exec",   "nohup",
                                                               "time", "nice",    "builtin"};

bool runs_its_arguments(std::string_view word) {
  for (std::string_view w : kRunsItsArguments) {
    if (program_name(word) == w) return true;
  }
  return false;
}

// The words of one simple command: as the shell splits them where it can,
// else at white space.
std::vector<std::string> words_of(const std::string& simple) {
  if (auto split = split_shell_words(simple)) return std::move(split->words);
  std::vector<std::string> out;
  for (std::string_view w : util::split_white_space(simple)) out.emplace_back(w);
  return out;
}

std::string join_from(const std::vector<std::string>& words, std::size_t first) {
  std::string out;
  for (std::size_t i = first; i < words.size(); ++i) {
    if (!out.empty()) out.push_back(' ');
    out.append(words[i]);
  }
  return out;
}

// The forms of one simple command the deny list is tried on: as written; with
// its quotes removed; and without leading variable assignments and programs
// that run their arguments ("env", "nohup", ...), with the program's path
// reduced to its last component ("FOO=1 nohup /usr/bin/sudo ls" -> "sudo ls").
std::vector<std::string> deny_forms(const std::string& simple) {
  std::vector<std::string> forms{simple};
  std::vector<std::string> words = words_of(simple);
  std::string dequoted = join_from(words, 0);
  if (dequoted != simple) forms.push_back(dequoted);
  std::size_t first = 0;
  for (;;) {
    while (first < words.size() && is_assignment_word(words[first])) ++first;
    if (first + 1 >= words.size() || !runs_its_arguments(words[first])) break;
    ++first;
    while (first < words.size() && words[first].starts_with('-')) ++first;
  }
  if (first == words.size()) return forms;
  words[first] = std::string(program_name(words[first]));
  std::string reduced = join_from(words, first);
  if (reduced != simple && reduced != dequoted) forms.push_back(std::move(reduced));
  return forms;
}

bool any_pattern_matches(const std::vector<std::string>& patterns, std::string_view command) {
  for (const std::string& p : patterns) {
    if (match_command_pattern(command, p)) return true;
  }
  return false;
}

bool denied(const config::ApprovalPolicySection& policy, std::string_view command) {
  for (const std::string& simple : simple_commands(command)) {
    for (const std::string& form : deny_forms(simple)) {
      if (any_pattern_matches(policy.denylist_commands, form)) return true;
    }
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

bool git_writes(const std::vector<std::string>& args) {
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
  if (args[i] == "branch") {
    std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    return git_branch_writes(rest);
  }
  return false;
}

// Forms of otherwise harmless programs that run another program or write a
// file; like a compound command, they are never approved by a list or by the
// read-only rule.
bool runs_or_writes(std::string_view command) {
  std::vector<std::string> words = words_of(std::string(command));
  std::size_t first = 0;
  while (first < words.size() && is_assignment_word(words[first])) ++first;
  if (first >= words.size()) return false;
  std::string_view program = program_name(words[first]);
  std::vector<std::string> args(words.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                                words.end());
  if (program == "env") return !args.empty();
  // Programs whose "-o" is not an output file.
  bool o_is_output =
      !equals_any(program, {"ls", "grep", "egrep", "fgrep", "rg", "find", "echo", "printf"});
  for (const std::string& a : args) {
    if (a == "--output" || a.starts_with("--output=") || a.starts_with("--output-file")) {
      return true;
    }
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
  if (program == "git") return git_writes(args);
  return false;
}

// Component-wise prefix test of two canonical paths.
bool starts_with_path(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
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

bool path_inside_workspace(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  fs::path canon_root = fs::canonical(root, ec);
  bool root_ok = !ec;
  fs::path canon_path = fs::canonical(path, ec);
  if (root_ok && !ec) return starts_with_path(canon_path, canon_root);

  // The nearest ancestor whose metadata can be read.
  fs::path ancestor = path;
  for (;;) {
    std::error_code sec;
    fs::file_status st = fs::symlink_status(ancestor, sec);
    if (!ancestor.empty() && fs::status_known(st) && st.type() != fs::file_type::not_found) break;
    fs::path parent = ancestor.parent_path();
    if (ancestor.empty() || parent == ancestor) return false;
    ancestor = std::move(parent);
  }
  if (!root_ok) return false;
  fs::path canon_ancestor = fs::canonical(ancestor, ec);
  if (ec || !starts_with_path(canon_ancestor, canon_root)) return false;
  // The part of the path beyond the ancestor.
  auto a = ancestor.begin();
  auto p = path.begin();
  for (; a != ancestor.end() && p != path.end(); ++a, ++p) {
  }
  for (; p != path.end(); ++p) {
    if (*p == "..") return false;
  }
  return true;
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

bool approved_by_command_rules(const config::ApprovalPolicySection& policy,
                               std::string_view command) {
  if (is_compound_command(command) || runs_or_writes(command)) return false;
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
    bool approved = !commands.opaque;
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
      return path_inside_workspace(workspace_root, fs::path(it->get_ref<const std::string&>()))
                 ? PolicyVerdict::Approve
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

}  // namespace korvel::run
