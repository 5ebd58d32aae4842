// The workspace context file `.korvel/context.md`: a YAML front matter naming
// the cloud workspace and the projects a local directory belongs to, for the
// agents and people working in it. Each write merges the given project into
// the ones already listed, so one directory can serve several projects.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/handler_table.h"
#include "cloud/api_error.h"
#include "cloud/rows.h"

namespace korvel::cli {

struct ContextModel {
  std::string workspace_slug;
  std::string default_project_id;
  std::vector<cloud::ProjectRow> projects;  // file order
  bool operator==(const ContextModel&) const = default;
};

// Reads what an earlier write left. Text that does not start with a "---" line
// gives the empty model; unknown lines are skipped.
ContextModel parse_context_file(std::string_view text);

// The whole file for `model`.
std::string render_context_file(const ContextModel& model);

// A text as a YAML double-quoted scalar: JSON string escaping, and DEL and the
// C1 controls written as \u escapes too, so no control character reaches the
// file raw.
std::string yaml_scalar(std::string_view text);

// Merges `project` into `<workspace_dir>/.korvel/context.md` (creating the
// folder) and writes the file atomically. Returns the file's path;
// "creating {}: {}" or "writing {}: {}" (RequestFailed) on failure.
cloud::ApiResult<std::filesystem::path> write_context_file(
    const std::filesystem::path& workspace_dir, const std::string& workspace_slug,
    const cloud::ProjectRow& project);

// `context init` and the writer hook of workspace_context.h.
void install_context_handlers(HandlerTable& table);

}  // namespace korvel::cli
