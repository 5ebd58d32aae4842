#include "run/approval_policy.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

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

bool is_assignment_word(std::string_view word) {
  std::size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (std::size_t i = 0; i < eq; ++i) {
    char c = word[i];
    bool ok = c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// The forms of one simple command the deny list is tried on: as written, and
// without leading variable assignments with the program's path reduced to its
// last component ("FOO=1 /usr/bin/sudo ls" -> "sudo ls").
std::vector<std::string> deny_forms(const std::string& simple) {
  std::vector<std::string> forms{simple};
  std::vector<std::string_view> words = util::split_white_space(simple);
  std::size_t first = 0;
  while (first < words.size() && is_assignment_word(words[first])) ++first;
  if (first == words.size()) return forms;
  std::string program(words[first]);
  if (auto slash = program.rfind('/'); slash != std::string::npos && slash + 1 < program.size()) {
    program = program.substr(slash + 1);
  }
  std::string reduced = program;
  for (std::size_t i = first + 1; i < words.size(); ++i) {
    reduced.push_back(' ');
    reduced.append(words[i]);
  }
  if (reduced != simple) forms.push_back(std::move(reduced));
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

PolicyVerdict evaluate_approval_policy(const config::ApprovalPolicySection& policy,
                                       const fs::path& workspace_root, cloud::ApprovalKind kind,
                                       const nlohmann::json& params) {
  if (params.is_object()) {
    auto it = params.find("command");
    if (it != params.end() && it->is_string()) {
      const std::string& raw = it->get_ref<const std::string&>();
      std::string_view command = util::trim(raw);
      if (denied(policy, command)) return PolicyVerdict::Deny;
      if (!is_compound_command(command)) {
        if (any_pattern_matches(policy.allowlist_commands, command)) return PolicyVerdict::Approve;
        if (policy.auto_approve_readonly_shell && is_read_only(command)) {
          return PolicyVerdict::Approve;
        }
      }
    }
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
