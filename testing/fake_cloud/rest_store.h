// The records the user REST API serves, kept as one JSON document:
//   { "<workspace slug>": { "name", "projects": [...], "items": [...], "threads": [...] } }
// A project holds `id`, `identifier`, `name`, `description`, `is_default` and `states`
// ([{ "id", "name", "group" }]); an item holds `id`, `identifier`, `project` (the project
// id), `name`, `description_html`, `priority`, `state`, plus the fake's own `comments`,
// `workpad`, `code_reviews` and `re_ticks`; a thread holds `id`, `messages` and
// `busy_reads`.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace korvel::testing::fake {

nlohmann::json* find_workspace(nlohmann::json& rest, const std::string& slug);
// By id or by identifier.
nlohmann::json* find_project(nlohmann::json& workspace, const std::string& ref);
nlohmann::json* find_item_by_identifier(nlohmann::json& workspace, const std::string& identifier);
nlohmann::json* find_item_by_id(nlohmann::json& workspace, const std::string& id);

void add_workspace(nlohmann::json& rest, const std::string& slug, const std::string& name);
// Returns the new project's id.
std::string add_project(nlohmann::json& workspace, const std::string& identifier,
                        const std::string& name, bool is_default);
// Returns the new item, public form.
nlohmann::json add_work_item(nlohmann::json& workspace, nlohmann::json& project,
                             const nlohmann::json& fields);

// The forms the API hands out, without the fake's bookkeeping members.
nlohmann::json public_project(const nlohmann::json& project);
nlohmann::json public_item(const nlohmann::json& item);

}  // namespace korvel::testing::fake
