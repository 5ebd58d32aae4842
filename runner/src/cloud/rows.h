// The rows that the user-facing list calls return: workspaces the account may
// bind the machine to, and a workspace's projects. Read-only on our side.
//
// Each element must be an object (no array form); members not listed are
// ignored; a listed member that is null or of another JSON type fails, also
// the defaulted ones (absent means default, null does not). Any failure fails
// the whole list.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/json/decoder.h"
#include "util/result.h"

namespace korvel::cloud {

struct WorkspaceRow {
  std::string slug;  // required
  std::string name;  // required
  bool operator==(const WorkspaceRow&) const = default;
};

struct ProjectRow {
  std::string id;           // required, as text
  std::string identifier;   // required
  std::string name;         // required
  std::string description;  // defaulted: empty
  bool is_default = false;  // defaulted: false
  bool operator==(const ProjectRow&) const = default;
};

Status decode_json(json::Decoder& d, WorkspaceRow& out);
Status decode_json(json::Decoder& d, ProjectRow& out);

// A JSON text holding an array of WorkspaceRow objects (errors carry the
// reader's " at line L column C").
Result<std::vector<WorkspaceRow>> read_workspace_rows(std::string_view text);
// An already parsed array of ProjectRow objects.
Result<std::vector<ProjectRow>> read_project_rows(const nlohmann::json& value);

}  // namespace korvel::cloud
