#include "cloud/rows.h"

#include <nlohmann/json.hpp>

#include "cloud/protocol_decode.h"

namespace korvel::cloud {

namespace {

// The rows come as objects only.
constexpr json::RecordOptions kObjectOnly{.positional = false};

}  // namespace

Status decode_json(json::Decoder& d, WorkspaceRow& out) {
  return d.record(
      "struct WorkspaceRow",
      [&](json::Fields& f) {
        f.required("slug", out.slug);
        f.required("name", out.name);
      },
      kObjectOnly);
}

Status decode_json(json::Decoder& d, ProjectRow& out) {
  return d.record(
      "struct ProjectRow",
      [&](json::Fields& f) {
        f.required("id", out.id);
        f.required("identifier", out.identifier);
        f.required("name", out.name);
        f.defaulted("description", out.description);
        f.defaulted("is_default", out.is_default);
      },
      kObjectOnly);
}

Result<std::vector<WorkspaceRow>> read_workspace_rows(std::string_view text) {
  auto rows = json::decode<std::vector<WorkspaceRow>>(text);
  if (!rows.ok()) return Err(detail::single_line(std::move(rows).error()));
  return rows;
}

Result<std::vector<ProjectRow>> read_project_rows(const nlohmann::json& value) {
  return detail::decode_parsed<std::vector<ProjectRow>>(
      value, [](json::Decoder& d, std::vector<ProjectRow>& out) { return decode_json(d, out); });
}

}  // namespace korvel::cloud
