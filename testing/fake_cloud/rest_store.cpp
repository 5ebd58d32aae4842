#include "testing/fake_cloud/rest_store.h"

#include "testing/fake_cloud/core.h"

namespace korvel::testing::fake {
namespace {

nlohmann::json* find_by(nlohmann::json& list, const char* member, const std::string& value) {
  for (auto& e : list) {
    if (e.value(member, "") == value) return &e;
  }
  return nullptr;
}

}  // namespace

nlohmann::json* find_workspace(nlohmann::json& rest, const std::string& slug) {
  auto it = rest.find(slug);
  return it == rest.end() ? nullptr : &*it;
}

nlohmann::json* find_project(nlohmann::json& ws, const std::string& ref) {
  if (auto* p = find_by(ws["projects"], "id", ref)) return p;
  return find_by(ws["projects"], "identifier", ref);
}

nlohmann::json* find_item_by_identifier(nlohmann::json& ws, const std::string& identifier) {
  return find_by(ws["items"], "identifier", identifier);
}

nlohmann::json* find_item_by_id(nlohmann::json& ws, const std::string& id) {
  return find_by(ws["items"], "id", id);
}

void add_workspace(nlohmann::json& rest, const std::string& slug, const std::string& name) {
  if (rest.contains(slug)) {
    rest[slug]["name"] = name;
    return;
  }
  rest[slug] = {{"name", name},
                {"projects", nlohmann::json::array()},
                {"items", nlohmann::json::array()},
                {"threads", nlohmann::json::array()}};
}

std::string add_project(nlohmann::json& ws, const std::string& identifier, const std::string& name,
                        bool is_default) {
  nlohmann::json states = nlohmann::json::array();
  const std::pair<const char*, const char*> kStates[] = {{"Backlog", "backlog"},
                                                         {"Todo", "unstarted"},
                                                         {"In Progress", "started"},
                                                         {"Done", "completed"}};
  for (auto [state, group] : kStates) {
    states.push_back({{"id", new_uuid()}, {"name", state}, {"group", group}});
  }
  if (is_default) {
    for (auto& p : ws["projects"]) p["is_default"] = false;
  }
  std::string id = new_uuid();
  ws["projects"].push_back({{"id", id},
                            {"identifier", identifier},
                            {"name", name},
                            {"description", ""},
                            {"is_default", is_default},
                            {"states", std::move(states)},
                            {"next_sequence", 1}});
  return id;
}

nlohmann::json add_work_item(nlohmann::json& ws, nlohmann::json& project,
                             const nlohmann::json& fields) {
  int seq = project["next_sequence"].get<int>();
  project["next_sequence"] = seq + 1;
  nlohmann::json item{
      {"id", new_uuid()},
      {"identifier", project["identifier"].get<std::string>() + "-" + std::to_string(seq)},
      {"sequence_id", seq},
      {"project", project["id"]},
      {"name", ""},
      {"description_html", "<p></p>"},
      {"priority", "none"},
      {"state", project["states"][0]["id"]},
      {"comments", nlohmann::json::array()},
      {"workpad", {{"body", ""}}},
      {"code_reviews", nlohmann::json::array()},
      {"re_ticks", 0}};
  for (const auto& [k, v] : fields.items()) item[k] = v;
  ws["items"].push_back(item);
  return public_item(item);
}

nlohmann::json public_project(const nlohmann::json& project) {
  nlohmann::json p = project;
  p.erase("states");
  p.erase("next_sequence");
  return p;
}

nlohmann::json public_item(const nlohmann::json& item) {
  nlohmann::json i = item;
  for (const char* k : {"comments", "workpad", "code_reviews", "re_ticks"}) i.erase(k);
  return i;
}

}  // namespace korvel::testing::fake
