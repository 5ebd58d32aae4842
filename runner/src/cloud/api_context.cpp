#include "cloud/api_context.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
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

// The error for a value missing from both sources. When config.toml exists but
// does not load, that is the thing to fix, not the setting it would have held.
ApiError missing_value(const std::optional<Error>& load_error, std::string message,
                       const char* variable) {
  if (!load_error) return not_configured(std::move(message));
  return not_configured(fmt::format("config.toml does not load: {} — fix the file, or export {}",
                                    load_error->full(), variable));
}

}  // namespace

ApiResult<ApiContext> resolve_api_context(const config::Paths& paths) {
  std::optional<std::string> cloud_url, workspace_slug, token;
  std::optional<Error> load_error;
  auto cfg = config::load_config(paths);
  // Only a file known to be absent leaves the settings to the environment: one
  // that cannot even be looked at (a folder the user cannot enter) is the
  // thing to fix.
  std::error_code ec;
  const bool absent = !std::filesystem::exists(config::config_toml_path(paths), ec) && !ec;
  if (!cfg.ok() && !absent) load_error = cfg.error();
  if (cfg.ok()) {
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
    return missing_value(load_error,
                         "no cloud URL configured: set [daemon].cloud_url in korvel config or "
                         "export KORVEL_API_URL",
                         kApiUrlEnv);
  }
  if (!workspace_slug) workspace_slug = from_env(kWorkspaceSlugEnv);
  if (!workspace_slug) {
    return missing_value(load_error,
                         "no workspace slug configured: set [[runner]].workspace_slug in korvel "
                         "config or export KORVEL_WORKSPACE_SLUG",
                         kWorkspaceSlugEnv);
  }
  if (!token) token = from_env(kTokenEnv);
  if (!token) {
    return missing_value(load_error,
                         "not logged in: run `korvel auth login` to authenticate this host, or "
                         "export KORVEL_TOKEN for one-off scripted use",
                         kTokenEnv);
  }

  std::string url = std::move(*cloud_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return ApiContext{.cloud_url = std::move(url),
                    .workspace_slug = std::move(*workspace_slug),
                    .token = std::move(*token)};
}

}  // namespace korvel::cloud
