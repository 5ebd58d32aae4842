#include "cloud/api_context.h"

#include <cstdlib>
#include <optional>

#include "config/config_file.h"
#include "util/text.h"

namespace korvel::cloud {

namespace {

std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !util::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

ApiError not_configured(std::string message) {
  return ApiError{
      .message = std::move(message), .detail = std::nullopt, .kind = ApiErrorKind::InvalidRequest};
}

}  // namespace

ApiResult<ApiContext> resolve_api_context(const config::Paths& paths) {
  std::optional<std::string> cloud_url, workspace_slug, token;
  if (auto cfg = config::load_config(paths); cfg.ok()) {
    cloud_url = non_empty(std::string(util::trim(cfg->daemon.cloud_url)));
    if (cfg->cli && cfg->cli->workspace_slug) {
      workspace_slug = non_empty(cfg->cli->workspace_slug);
    } else if (!cfg->runner.empty()) {
      workspace_slug = non_empty(cfg->runner.front().workspace_slug);
    }
    if (cfg->cli) token = non_empty(cfg->cli->token);
  }

  if (!cloud_url) cloud_url = from_env(kApiUrlEnv);
  if (!cloud_url) {
    return not_configured(
        "no cloud URL configured: set [daemon].cloud_url in korvel config or export "
        "KORVEL_API_URL");
  }
  if (!workspace_slug) workspace_slug = from_env(kWorkspaceSlugEnv);
  if (!workspace_slug) {
    return not_configured(
        "no workspace slug configured: set [[runner]].workspace_slug in korvel config or export "
        "KORVEL_WORKSPACE_SLUG");
  }
  if (!token) token = from_env(kTokenEnv);
  if (!token) {
    return not_configured(
        "not logged in: run `korvel auth login` to authenticate this host, or export "
        "KORVEL_TOKEN for one-off scripted use");
  }

  std::string url = std::move(*cloud_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return ApiContext{.cloud_url = std::move(url),
                    .workspace_slug = std::move(*workspace_slug),
                    .token = std::move(*token)};
}

}  // namespace korvel::cloud
