// Turning the names people use into the ids the REST API wants: a project by
// its identifier or id, a work item by its identifier, a state by its name.
// Shared by the work-item, comment, state and project commands and by the
// workspace context refresh. Every failure is an ApiError, reported like the
// request errors.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "cloud/api_client.h"
#include "cloud/api_error.h"
#include "cloud/rows.h"

namespace korvel::cli {

// An object with "results" is read from that member, any other value as the
// list itself. "invalid project list JSON: {reader's text}" (RequestFailed).
cloud::ApiResult<std::vector<cloud::ProjectRow>> parse_project_list(nlohmann::json value);

// Each lookup makes exactly one request; the values put into paths are
// percent-encoded as one segment each.
boost::asio::awaitable<cloud::ApiResult<std::vector<cloud::ProjectRow>>> list_projects(
    const cloud::ApiClient& api);
// The first row whose id equals the trimmed reference exactly, or whose
// identifier equals it without regard to case. "project {} not found" (NotFound).
boost::asio::awaitable<cloud::ApiResult<cloud::ProjectRow>> resolve_project(
    const cloud::ApiClient& api, std::string reference);

struct WorkItemRef {
  std::string item_id;
  std::string project_id;
  nlohmann::json reply;
};
// "response missing 'id'", "response missing 'project'" (ServerError).
boost::asio::awaitable<cloud::ApiResult<WorkItemRef>> resolve_work_item(const cloud::ApiClient& api,
                                                                        std::string identifier);
// The one state whose trimmed name equals the trimmed text without regard to
// case. "state '{}' not found" with "available: …" (NotFound); "state name
// '{}' matched {} states; disambiguate with the UUID" (InvalidRequest);
// "states response is not a list" (ServerError).
boost::asio::awaitable<cloud::ApiResult<std::string>> resolve_state(const cloud::ApiClient& api,
                                                                    std::string project_id,
                                                                    std::string state);

// 36 bytes, "-" at the 9th, 14th, 19th and 24th places, hex digits elsewhere.
bool looks_like_uuid(std::string_view text);

// Upper and lower case by the Unicode simple case mappings (ß stays ß).
std::string unicode_upper(std::string_view text);
std::string unicode_lower(std::string_view text);

}  // namespace korvel::cli
