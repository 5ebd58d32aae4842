// Where the command-line REST client finds the cloud URL, the workspace slug
// and the API token: config.toml first, the environment only for what the file
// lacks.
#pragma once

#include <string>

#include "cloud/api_error.h"
#include "config/paths.h"

namespace korvel::cloud {

struct ApiContext {
  std::string cloud_url;  // without trailing "/"; may be empty
  std::string workspace_slug;
  std::string token;  // a secret: never logged or put into an error text
  bool operator==(const ApiContext&) const = default;
};

inline constexpr const char* kApiUrlEnv = "KORVEL_API_URL";
inline constexpr const char* kWorkspaceSlugEnv = "KORVEL_WORKSPACE_SLUG";
inline constexpr const char* kTokenEnv = "KORVEL_TOKEN";

// A config.toml that is missing, unreadable or does not load counts as absent
// (not reported). From the file: [daemon].cloud_url trimmed of white space;
// [cli].workspace_slug when [cli] has the key, else the first [[runner]]'s
// workspace_slug; [cli].token. Empty values count as absent, and an empty
// [cli].workspace_slug does not fall through to the runner's. Each value still
// absent comes from KORVEL_API_URL, KORVEL_WORKSPACE_SLUG or KORVEL_TOKEN, used
// as set (not trimmed, empty accepted, unset or not UTF-8 = absent). The first
// value missing from both sources fails with its InvalidRequest error. Trailing
// "/"s of the cloud URL are removed whatever its source. Synchronous.
ApiResult<ApiContext> resolve_api_context(const config::Paths& paths);

}  // namespace korvel::cloud
