#include "agents/core/permission_request.h"

#include <array>
#include <initializer_list>
#include <string_view>

#include "util/json/dom.h"

namespace korvel::agent {
namespace {

using Json = nlohmann::json;

using json::member;
using json::text_member;

bool is_plain_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

// A command as a text, or as a list of words; anything else is none (and the
// policy then never approves it).
std::optional<std::string> command_of(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  if (!value->is_array() || value->empty()) return std::nullopt;
  std::vector<std::string> words;
  for (const Json& w : *value) {
    if (!w.is_string()) return std::nullopt;
    words.push_back(w.get<std::string>());
  }
  return shell_join(words);
}

// The one path among the candidates; several different ones give none, so a
// write that names a second place is never approved by the first.
struct OnePath {
  std::optional<std::string> path;
  bool several = false;
  void add(const std::optional<std::string>& p) {
    if (!p || p->empty()) return;
    if (path && *path != *p) several = true;
    if (!path) path = p;
  }
  std::optional<std::string> get() const { return several ? std::nullopt : path; }
};

bool one_of(std::string_view s, std::initializer_list<std::string_view> set) {
  for (std::string_view x : set) {
    if (s == x) return true;
  }
  return false;
}

}  // namespace

Json approval_params(Json request, const std::optional<std::string>& command,
                     const std::optional<std::string>& path) {
  if (!request.is_object()) request = Json::object();
  request.erase("command");
  request.erase("commandActions");
  request.erase("path");
  if (command) request["command"] = *command;
  if (path) request["path"] = *path;
  return request;
}

std::string shell_join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out.push_back(' ');
    bool plain = !w.empty();
    for (char c : w) plain = plain && is_plain_word_char(c);
    if (plain) {
      out.append(w);
      continue;
    }
    out.push_back('\'');
    for (char c : w) {
      if (c == '\'') {
        out.append("'\\''");
      } else {
        out.push_back(c);
      }
    }
    out.push_back('\'');
  }
  return out;
}

PermissionApproval acp_permission_approval(const Json& params) {
  PermissionApproval out;
  const Json* call = member(params, "toolCall");
  static const Json kNone;
  const Json& tool = call != nullptr ? *call : kNone;
  const Json* raw = member(tool, "rawInput");
  const Json& input = raw != nullptr ? *raw : kNone;

  std::string kind = text_member(tool, "kind").value_or("");
  if (kind == "execute") {
    out.kind = cloud::ApprovalKind::CommandExecution;
  } else if (one_of(kind, {"edit", "delete", "move"})) {
    out.kind = cloud::ApprovalKind::FileChange;
  } else if (kind == "fetch") {
    out.kind = cloud::ApprovalKind::NetworkAccess;
  }

  OnePath path;
  if (const Json* locations = member(tool, "locations"); locations && locations->is_array()) {
    for (const Json& l : *locations) path.add(text_member(l, "path"));
  }
  for (std::string_view key : {"path", "file_path", "filePath"}) path.add(text_member(input, key));

  out.params = approval_params(params, command_of(member(input, "command")), path.get());
  // The folder the command runs in, where the tool names one: the policy
  // judges the command there, not in the checkout.
  out.params.erase("cwd");
  if (const Json* cwd = member(input, "cwd"); cwd != nullptr && !cwd->is_null()) {
    out.params["cwd"] = *cwd;
  }
  out.reason = text_member(tool, "title");
  return out;
}

std::optional<std::string> acp_option_for_decision(const Json& params,
                                                   cloud::ApprovalDecision decision) {
  std::array<std::string_view, 2> order = {"reject_once", "reject_always"};
  if (decision == cloud::ApprovalDecision::Accept) order = {"allow_once", "allow_always"};
  if (decision == cloud::ApprovalDecision::AcceptForSession) order = {"allow_always", "allow_once"};
  const Json* options = member(params, "options");
  if (options == nullptr || !options->is_array()) return std::nullopt;
  for (std::string_view kind : order) {
    for (const Json& o : *options) {
      if (text_member(o, "kind") != kind) continue;
      if (auto id = text_member(o, "optionId")) return id;
    }
  }
  return std::nullopt;
}

PermissionApproval claude_tool_approval(const Json& request) {
  PermissionApproval out;
  std::string tool = text_member(request, "tool_name").value_or("");
  const Json* in = member(request, "input");
  static const Json kNone;
  const Json& input = in != nullptr ? *in : kNone;
  std::optional<std::string> command;
  std::optional<std::string> path;
  if (tool == "Bash") {
    out.kind = cloud::ApprovalKind::CommandExecution;
    command = command_of(member(input, "command"));
  } else if (one_of(tool, {"Edit", "MultiEdit", "Write", "NotebookEdit"})) {
    out.kind = cloud::ApprovalKind::FileChange;
    OnePath one;
    one.add(text_member(input, "file_path"));
    one.add(text_member(input, "notebook_path"));
    path = one.get();
  } else if (one_of(tool, {"WebFetch", "WebSearch"})) {
    out.kind = cloud::ApprovalKind::NetworkAccess;
  }
  out.params = approval_params(request, command, path);
  out.reason = text_member(request, "description");
  return out;
}

}  // namespace korvel::agent
