/*
 * Turns text typed by a user into cloud ids by fetching a JSON reply and reading it here. Projects
 * and states are matched on this side against a fetched list, while a work item's identifier goes
 * into the request path and the cloud does the matching. resolve_project goes through
 * list_projects and parse_project_list; the other two lookups read their JSON directly. A failed
 * request is handed on unchanged, and a reply of the wrong shape becomes an error built by
 * lookup_error. No state is kept between calls.
 */
#include "cli/cloud_lookup.h"

#include <fmt/format.h>

#include "platform/case_map.h"
#include "platform/http/url.h"
#include "util/async/co_try.h"
#include "util/text.h"

namespace korvel::cli {
namespace {

using boost::asio::awaitable;
using cloud::ApiError;
using cloud::ApiErrorKind;

// Maps every well-formed code point; ill-formed bytes are copied unchanged.
template <typename Map>
std::string map_code_points(std::string_view text, Map map) {
  std::string out;
  // Only a starting size: a mapping can change the encoded length, as with U+0250 (2 bytes), whose
  // capital U+2C6F takes 3.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const util::DecodedChar d = util::decode_utf8_at(text, i);
    if (d.valid) {
      util::append_utf8(out, map(d.code_point));
    } else {
      out.append(text.substr(i, d.length));
    }
    // Both branches advance by the decoded length, so it must be at least 1 even for ill-formed
    // bytes, or the loop would not end.
    i += d.length;
  }
  return out;
}

ApiError lookup_error(std::string message, ApiErrorKind kind,
                      std::optional<std::string> detail = std::nullopt) {
  return ApiError{std::move(message), std::move(detail), kind};
}

std::string seg(std::string_view value) { return http::encode_path_segment(value); }

}  // namespace

std::string unicode_upper(std::string_view text) {
  return map_code_points(text, platform::to_upper_case);
}

std::string unicode_lower(std::string_view text) {
  return map_code_points(text, platform::to_lower_case);
}

bool looks_like_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Zero-based positions, giving groups of 8, 4, 4, 4 and 12 digits. The version and variant
    // digits are not examined, so this is a test of shape only.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash ? c != '-' : !hex) return false;
  }
  return true;
}

cloud::ApiResult<std::vector<cloud::ProjectRow>> parse_project_list(nlohmann::json value) {
  // The member is moved into the by-value parameter of json's assignment before the old object is
  // released, so a child can replace its own parent. An object without "results" goes to the row
  // reader as it is.
  if (value.is_object() && value.contains("results")) value = std::move(value["results"]);
  auto rows = cloud::read_project_rows(value);
  if (!rows.ok())
    return lookup_error(fmt::format("invalid project list JSON: {}", rows.error().message()),
                        ApiErrorKind::RequestFailed);
  return std::move(rows).value();
}

awaitable<cloud::ApiResult<std::vector<cloud::ProjectRow>>> list_projects(
    const cloud::ApiClient& api) {
  auto reply =
      co_await cloud::api_get(api, fmt::format("workspaces/{}/projects/", seg(api.workspace_slug)));
  if (!reply) co_return std::move(reply).error();
  co_return parse_project_list(std::move(reply).value());
}

awaitable<cloud::ApiResult<cloud::ProjectRow>> resolve_project(const cloud::ApiClient& api,
                                                               std::string reference) {
  std::string wanted(util::trim(reference));
  auto rows = co_await list_projects(api);
  if (!rows) co_return std::move(rows).error();
  // Folded once, outside the loop. With "eng" both sides become "ENG"; a row spelled "Ops" is
  // found by "OPS" because the row's identifier is folded too.
  std::string wanted_upper = unicode_upper(wanted);
  for (auto& row : *rows) {
    if (row.id == wanted || unicode_upper(row.identifier) == wanted_upper) co_return std::move(row);
  }
  co_return lookup_error(fmt::format("project {} not found", wanted), ApiErrorKind::NotFound);
}

awaitable<cloud::ApiResult<WorkItemRef>> resolve_work_item(const cloud::ApiClient& api,
                                                           std::string identifier) {
  auto reply = co_await cloud::api_get(
      api, fmt::format("workspaces/{}/work-items/{}/", seg(api.workspace_slug), seg(identifier)));
  if (!reply) co_return std::move(reply).error();
  nlohmann::json item = std::move(reply).value();
  // Gives nothing for a reply that is no object, for an absent member and for one that is not a
  // string, so all three end in the same "missing" error. It reads item by reference and must not
  // be called once item has been moved from.
  auto text_member = [&](const char* name) -> std::optional<std::string> {
    if (!item.is_object()) return std::nullopt;
    auto it = item.find(name);
    if (it == item.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto id = text_member("id");
  if (!id) co_return lookup_error("response missing 'id'", ApiErrorKind::ServerError);
  auto project = text_member("project");
  // The project may come under either name; "project" wins when both hold strings.
  if (!project) project = text_member("project_id");
  if (!project) co_return lookup_error("response missing 'project'", ApiErrorKind::ServerError);
  co_return WorkItemRef{std::move(*id), std::move(*project), std::move(item)};
}

awaitable<cloud::ApiResult<std::string>> resolve_state(const cloud::ApiClient& api,
                                                       std::string project_id, std::string state) {
  auto reply = co_await cloud::api_get(api, fmt::format("workspaces/{}/projects/{}/states/",
                                                        seg(api.workspace_slug), seg(project_id)));
  if (!reply) co_return std::move(reply).error();
  const nlohmann::json& states = *reply;
  if (!states.is_array())
    co_return lookup_error("states response is not a list", ApiErrorKind::ServerError);
  std::string key = unicode_lower(util::trim(state));
  std::vector<std::string> matched;
  std::vector<std::string> names;
  for (const auto& s : states) {
    if (!s.is_object()) continue;
    auto name_it = s.find("name");
    std::string name =
        name_it != s.end() && name_it->is_string() ? name_it->get<std::string>() : "";
    // Collected before the comparison, so the not-found error can list the names as the cloud
    // spells them and in its order.
    if (name_it != s.end() && name_it->is_string()) names.push_back(name);
    if (unicode_lower(util::trim(name)) != key) continue;
    auto id_it = s.find("id");
    // A state whose name fits but whose id is not a string is left out of the count below.
    if (id_it != s.end() && id_it->is_string()) matched.push_back(id_it->get<std::string>());
  }
  if (matched.size() == 1) co_return matched[0];
  // Names that differ only in case or outer spaces collide: "Done" and "done" give two matches,
  // and the call fails rather than choosing one.
  if (matched.size() > 1)
    co_return lookup_error(
        fmt::format("state name '{}' matched {} states; disambiguate with the UUID", state,
                    matched.size()),
        ApiErrorKind::InvalidRequest);
  co_return lookup_error(fmt::format("state '{}' not found", state), ApiErrorKind::NotFound,
                         fmt::format("available: {}", fmt::join(names, ", ")));
}

}  // namespace korvel::cli
