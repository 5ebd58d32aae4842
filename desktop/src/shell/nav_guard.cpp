#include "desktop/src/shell/nav_guard.h"

namespace korvel::desktop {

std::optional<std::string> classify_navigation_url(std::string_view text, const AppConfig& config) {
  auto parsed = parse_absolute_url(text);
  if (!parsed.ok()) return std::nullopt;
  const boost::urls::url& url = parsed.value();
  const boost::urls::url& server = config.server_url;
  if (url.scheme() != server.scheme()) return std::nullopt;
  if (url.has_authority() != server.has_authority() || url.encoded_host() != server.encoded_host())
    return std::nullopt;
  if (effective_port(url) != effective_port(server)) return std::nullopt;
  std::string_view path = url.encoded_path();
  if (path.size() >= 5 && path.starts_with("/api/")) return std::nullopt;
  std::string target(path.empty() ? "/" : path);
  if (url.has_query()) target += "?" + std::string(url.encoded_query());
  std::string origin = origin_text(config.app_origin);
  return origin + target;
}

}  // namespace korvel::desktop
