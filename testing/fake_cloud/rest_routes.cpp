// The user REST API: projects and their states, work items with comments, workpads,
// moves, code reviews and re-ticks, search, and assistant threads.
#include <algorithm>
#include <set>

#include "testing/fake_cloud/auth.h"
#include "testing/fake_cloud/handlers.h"
#include "testing/fake_cloud/rest_store.h"
#include "util/text.h"

namespace korvel::testing::fake {
namespace {

using Json = nlohmann::json;

// Members of a request body: all known, all strings (unless listed in `arrays`).
std::optional<Reply> check_members(const Json& body, const std::set<std::string>& known,
                                   const std::set<std::string>& arrays = {}) {
  // Reports the first offending member and returns nullopt when there is none. A missing member is
  // not an error here, so callers test for the required ones themselves. With `name` known,
  // {"name": 5} is refused for its type and {"nme": "x"} as unknown.
  if (!body.is_object()) return Reply::error(400, "invalid_body", "the body is an object");
  for (const auto& [k, v] : body.items()) {
    if (!known.count(k) && !arrays.count(k))
      return Reply::error(400, "invalid_body", "unknown member `" + k + "`");
    if (arrays.count(k) ? !v.is_array() : !v.is_string())
      return Reply::error(400, "invalid_body", "member `" + k + "` has the wrong type");
  }
  return std::nullopt;
}

// A body without a state passes; otherwise the id must be one of this project's own states, not
// just any in the workspace.
std::optional<Reply> check_state(const Json& body, const Json& project) {
  if (!body.contains("state")) return std::nullopt;
  for (const auto& s : project["states"]) {
    if (s["id"] == body["state"]) return std::nullopt;
  }
  return Reply::error(400, "invalid_state", "no state with that id in the project");
}

// What one request's handlers share. The references are valid only for that call; `ws` is the
// stored workspace, so writes through it last. `body` stays null unless the method is POST or
// PATCH.
struct Ctx {
  Core& core;
  const Request& req;
  Json& ws;
  Json body;
};

// An item as the API hands it out, naming its project the way the fake is set to.
Json item_out(const Ctx& c, const Json& item) {
  // The rename is done on a copy. The stored item must keep "project", which the project listing,
  // the item lookup and the search all compare.
  Json out = public_item(item);
  if (c.core.world.rest_forms.item_project_id) {
    out["project_id"] = out["project"];
    out.erase("project");
  }
  return out;
}

// Cuts one page out of `all`; a cursor is simply the decimal offset of the next row. With 120 rows
// and the default of 50, cursor 50 returns rows 50 to 99 and next_cursor "100", and cursor 100
// returns the last 20 and a null next_cursor. "count" is the full 120 each time. A number that
// does not parse throws and becomes a 400 in handle_rest.
Reply page(const Json& all, const Request& req) {
  std::size_t per_page = 50, offset = 0;
  if (auto it = req.query.find("per_page"); it != req.query.end())
    per_page = std::stoul(it->second);
  if (auto it = req.query.find("cursor"); it != req.query.end()) offset = std::stoul(it->second);
  Json results = Json::array();
  for (std::size_t i = offset; i < all.size() && results.size() < per_page; ++i)
    results.push_back(all[i]);
  Json next =
      offset + results.size() < all.size() ? Json(std::to_string(offset + results.size())) : Json();
  return Reply::json(200, {{"results", results},
                           {"next_cursor", next},
                           {"prev_cursor", nullptr},
                           {"count", all.size()}});
}

// Serves the paths below one item; `rest` starts after the item's id. `item` refers to the stored
// item, so assignments here change the workspace.
Reply item_routes(Ctx& c, Json& project, Json& item, const std::vector<std::string>& rest) {
  std::vector<std::string> p;
  const std::string& m = c.req.method;
  if (m == "PATCH" && match_segments(rest, {""}, p)) {
    if (auto r = check_members(c.body, {"name", "description_html", "priority", "state"}))
      return *r;
    if (auto r = check_state(c.body, project)) return *r;
    // The empty object gets through both checks above, so it is caught here. All checks come
    // before the first write, so a refused PATCH leaves the item as it was.
    if (c.body.empty()) return Reply::error(400, "invalid_body", "nothing to change");
    for (const auto& [k, v] : c.body.items()) item[k] = v;
    return Reply::json(200, item_out(c, item));
  }
  if (m == "POST" && match_segments(rest, {"move", ""}, p)) {
    if (auto r = check_members(c.body, {"project"})) return *r;
    if (!c.body.contains("project")) return Reply::error(400, "invalid_body", "missing `project`");
    Json* target = find_project(c.ws, c.body["project"]);
    if (!target) return Reply::error(404, "project_not_found");
    item["project"] = (*target)["id"];
    // States belong to a project, so the old state id cannot come along; the item takes the
    // target's first state. It stays in the workspace's one item list, and only its "project"
    // field decides where it shows up.
    item["state"] = (*target)["states"][0]["id"];
    return Reply::json(200, item_out(c, item));
  }
  if (m == "POST" && match_segments(rest, {"code-reviews", ""}, p)) {
    if (auto r = check_members(c.body, {"url"})) return *r;
    if (!c.body.contains("url")) return Reply::error(400, "invalid_body", "missing `url`");
    Json review{{"id", new_uuid()}, {"url", c.body["url"]}};
    item["code_reviews"].push_back(review);
    return Reply::json(201, review);
  }
  if (m == "POST" && match_segments(rest, {"re-tick", ""}, p)) {
    // Both tests are needed, because empty() is also true for null and for [].
    if (!c.body.is_object() || !c.body.empty())
      return Reply::error(400, "invalid_body", "a re-tick carries the empty object");
    item["re_ticks"] = item["re_ticks"].get<int>() + 1;
    return Reply::json(200, {{"granted", true}, {"re_ticks", item["re_ticks"]}});
  }
  if (match_segments(rest, {"comments", ""}, p)) {
    if (m == "GET") return Reply::json(200, item["comments"]);
    if (m == "POST") {
      if (auto r = check_members(
              c.body, {"comment_html", "speaker_type", "speaker_label", "speaker_agent_run_id"},
              {"labels"}))
        return *r;
      if (!c.body.contains("comment_html"))
        return Reply::error(400, "invalid_body", "missing `comment_html`");
      // The stored comment is the request body plus two server-set members. A client cannot supply
      // its own "id" or "created_at", since check_members refuses them as unknown.
      Json comment = c.body;
      comment["id"] = new_uuid();
      comment["created_at"] = rfc3339(c.core.now());
      item["comments"].push_back(comment);
      return Reply::json(201, comment);
    }
  }
  if (m == "PATCH" && match_segments(rest, {"comments", "{}", ""}, p)) {
    if (auto r = check_members(c.body, {"comment_html"})) return *r;
    if (!c.body.contains("comment_html"))
      return Reply::error(400, "invalid_body", "missing `comment_html`");
    // Iterates by reference so that the edit reaches the stored comment; its id, creation time and
    // speaker members stay as they were.
    for (auto& comment : item["comments"]) {
      if (comment["id"] != p[0]) continue;
      comment["comment_html"] = c.body["comment_html"];
      return Reply::json(200, comment);
    }
    return Reply::error(404, "comment_not_found");
  }
  if (match_segments(rest, {"workpad", ""}, p)) {
    if (m == "GET") return Reply::json(200, item["workpad"]);
    if (m == "PATCH") {
      if (auto r = check_members(c.body, {"body"})) return *r;
      if (!c.body.contains("body")) return Reply::error(400, "invalid_body", "missing `body`");
      // Replaces the whole workpad, so updated_at moves on with every PATCH, even one that sends
      // the same text.
      item["workpad"] = {{"body", c.body["body"]}, {"updated_at", rfc3339(c.core.now())}};
      return Reply::json(200, item["workpad"]);
    }
  }
  // Also the answer for a known path with another method, such as POST on the workpad: 404, not
  // 405.
  return Reply::error(404, "not_found");
}

Reply project_routes(Ctx& c, Json& project, const std::vector<std::string>& rest) {
  std::vector<std::string> p;
  const std::string& m = c.req.method;
  if (m == "PATCH" && match_segments(rest, {""}, p)) {
    if (!c.body.is_object() || c.body.empty())
      return Reply::error(400, "invalid_body", "nothing to change");
    for (const auto& [k, v] : c.body.items()) {
      if (k == "is_default" && v.is_boolean()) {
        if (v.get<bool>()) {
          // Clears the flag on every project, this one included, before the assignment below sets
          // it here, so at most one project ends up as the default. Sending false only clears this
          // project's own flag.
          for (auto& other : c.ws["projects"]) other["is_default"] = false;
        }
      } else if (!((k == "name" || k == "description") && v.is_string())) {
        return Reply::error(400, "invalid_body", "member `" + k + "` cannot be changed so");
      }
      project[k] = v;
    }
    return Reply::json(200, public_project(project));
  }
  if (m == "GET" && match_segments(rest, {"states", ""}, p))
    return Reply::json(200, project["states"]);
  if (match_segments(rest, {"work-items", ""}, p)) {
    if (m == "GET") {
      Json mine = Json::array();
      for (const auto& item : c.ws["items"]) {
        // Items are matched by their stored project id, so a moved item leaves one listing and
        // enters the other at once.
        if (item["project"] == project["id"]) mine.push_back(item_out(c, item));
      }
      return page(mine, c.req);
    }
    if (m == "POST") {
      if (auto r = check_members(c.body, {"name", "description_html", "priority", "state"}))
        return *r;
      if (!c.body.contains("name")) return Reply::error(400, "invalid_body", "missing `name`");
      if (auto r = check_state(c.body, project)) return *r;
      return Reply::json(201, item_out(c, add_work_item(c.ws, project, c.body)));
    }
  }
  // Has to come after the collection route above, whose path also has two segments and would
  // otherwise be taken for an item lookup.
  if (rest.size() >= 2 && rest[0] == "work-items") {
    Json* item = find_item_by_id(c.ws, rest[1]);
    // The lookup covers the whole workspace, so an item reached through another project's path
    // must be turned away here.
    if (!item || (*item)["project"] != project["id"])
      return Reply::error(404, "work_item_not_found");
    // Drops "work-items" and the id, so work-items/{id}/move/ reaches item_routes as "move" and
    // the closing empty segment.
    return item_routes(c, project, *item, std::vector<std::string>(rest.begin() + 2, rest.end()));
  }
  return Reply::error(404, "not_found");
}

Reply search(Ctx& c) {
  auto q = c.req.query.find("q");
  if (q == c.req.query.end() || q->second.empty())
    return Reply::error(400, "invalid_query", "missing `q`");
  // Without a limit in the query, the loop below runs through every item.
  std::size_t limit = SIZE_MAX;
  if (auto it = c.req.query.find("limit"); it != c.req.query.end()) limit = std::stoul(it->second);
  Json* project = nullptr;
  if (auto it = c.req.query.find("project"); it != c.req.query.end()) {
    project = find_project(c.ws, it->second);
    // An unknown project is an empty result here, not the 404 that the project paths give.
    if (!project) return Reply::json(200, {{"results", Json::array()}, {"count", 0}});
  }
  Json results = Json::array();
  for (const auto& item : c.ws["items"]) {
    // Tested before adding, so a limit of 0 returns nothing.
    if (results.size() >= limit) break;
    if (project && item["project"] != (*project)["id"]) continue;
    // A substring match on the name that ignores ASCII case: "LOG" finds "Fix login".
    if (util::ascii_lower(item["name"].get<std::string>()).find(util::ascii_lower(q->second)) ==
        std::string::npos)
      continue;
    results.push_back(item_out(c, item));
  }
  // "count" is the number of rows returned, after the limit, unlike the total that page() reports.
  return Reply::json(200, {{"results", results}, {"count", results.size()}});
}

// Picks the handler from the segments after the workspace. The project and assistant branches take
// over every path under their first segment, whatever the method, and give the 404 for those
// themselves.
Reply route_workspace(Ctx& c, const std::vector<std::string>& rest) {
  std::vector<std::string> p;
  const std::string& m = c.req.method;
  if (m == "GET" && match_segments(rest, {"projects", ""}, p)) {
    Json rows = Json::array();
    for (const auto& project : c.ws["projects"]) rows.push_back(public_project(project));
    if (c.core.world.rest_forms.bare_project_list) return Reply::json(200, rows);
    return Reply::json(200, {{"results", rows}, {"count", rows.size()}});
  }
  if (rest.size() >= 2 && rest[0] == "projects") {
    Json* project = find_project(c.ws, rest[1]);
    if (!project) return Reply::error(404, "project_not_found");
    return project_routes(c, *project, std::vector<std::string>(rest.begin() + 2, rest.end()));
  }
  if (m == "GET" && match_segments(rest, {"work-items", "search", "advanced", ""}, p))
    return search(c);
  if (m == "GET" && match_segments(rest, {"work-items", "{}", ""}, p)) {
    // Here the segment is the item's identifier, whereas the paths under a project look items up
    // by id.
    Json* item = find_item_by_identifier(c.ws, p[0]);
    if (!item) return Reply::error(404, "work_item_not_found");
    return Reply::json(200, item_out(c, *item));
  }
  if (!rest.empty() && rest[0] == "assistant")
    return handle_assistant(c.core, c.req, c.ws, c.body,
                            std::vector<std::string>(rest.begin() + 1, rest.end()));
  return Reply::error(404, "not_found");
}

}  // namespace

Reply handle_rest(Core& core, const Request& req, const Route& route) {
  auto auth = authenticate_api_key(core, req);
  if (auth.refusal) return *auth.refusal;
  if (req.header("Accept").value_or("").find("application/json") == std::string::npos)
    return Reply::error(406, "not_acceptable", "send Accept: application/json");
  Json* ws = find_workspace(core.world.rest, route.params[0]);
  if (!ws) return Reply::error(404, "workspace_not_found");
  // The body starts as null and is parsed only for POST and PATCH, so a malformed body on a GET is
  // never noticed.
  Ctx c{core, req, *ws, Json()};
  if (req.method == "POST" || req.method == "PATCH") {
    if (auto refusal = json_body_refusal(req, c.body)) return *refusal;
  }
  // Turns what std::stoul and the json accessors throw into a 400, so the query readers need no
  // checks of their own.
  try {
    // params[0] was the workspace; the rest is handed on without it.
    return route_workspace(c,
                           std::vector<std::string>(route.params.begin() + 1, route.params.end()));
  } catch (const std::exception& e) {
    // A query number that does not parse, for instance.
    return Reply::error(400, "invalid_request", e.what());
  }
}

}  // namespace korvel::testing::fake
