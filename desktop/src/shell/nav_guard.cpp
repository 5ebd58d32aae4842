/*
 * Decides what becomes of an address the main window is asked to open, by comparing it with the
 * configured server. Both public functions parse the text and ask on_server; text that does not
 * parse is neither an exchange nor bounced. classify_navigation_url then lets API paths be and
 * builds the app address from the rest, keeping its percent-encoding as it came.
 */
#include "desktop/src/shell/nav_guard.h"

namespace korvel::desktop {

namespace {

bool on_server(const boost::urls::url& url, const AppConfig& config) {
  const boost::urls::url& server = config.server_url;
  return url.scheme() == server.scheme() && url.has_authority() == server.has_authority() &&
         url.encoded_host() == server.encoded_host() &&
         effective_port(url) == effective_port(server);
}

}  // namespace

bool is_sign_in_exchange(std::string_view text, const AppConfig& config) {
  auto parsed = parse_absolute_url(text);
  return parsed.ok() && on_server(parsed.value(), config) &&
         parsed->encoded_path() == kSignInExchangePath;
}

std::optional<std::string> classify_navigation_url(std::string_view text, const AppConfig& config) {
  auto parsed = parse_absolute_url(text);
  if (!parsed.ok()) return std::nullopt;
  const boost::urls::url& url = parsed.value();
  if (!on_server(url, config)) return std::nullopt;
  std::string_view path = url.encoded_path();
  // The closing slash matters: "/api/x" is left alone, while "/api" and "/apiary" are bounced.
  if (path.size() >= 5 && path.starts_with("/api/")) return std::nullopt;
  std::string target(path.empty() ? "/" : path);
  if (url.has_query()) target += "?" + std::string(url.encoded_query());
  // The place in the page the link pointed at comes along.
  if (url.has_fragment()) target += "#" + std::string(url.encoded_fragment());
  std::string origin = origin_text(config.app_origin);
  return origin + target;
}

}  // namespace korvel::desktop
