/*
 * Turns the desktop's address settings into parsed URLs and derives comparable forms from them.
 * Text passes through one parser that normalises case and empty paths, and the port and origin
 * helpers rely on its lower-case schemes. Failures come back as Results that quote the rejected
 * text.
 */
#include "desktop/src/shell/app_config.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "util/text.h"

#ifndef KORVEL_SOURCE_COMMIT
// A build that defines KORVEL_SOURCE_COMMIT overrides this; banner_line prints whichever applies.
#define KORVEL_SOURCE_COMMIT "0000000000000000000000000000000000000000"
#endif

namespace korvel::desktop {

// Built on the first call and kept for the life of the process, so callers may hold the reference.
const DesktopSettings& built_in_settings() {
  static const DesktopSettings settings{
      .server_url = "https://app.korvel.dev",
      .api_url = "https://api.korvel.dev",
      .app_origin = std::string(kAppScheme) + "://localhost",
  };
  return settings;
}

std::string_view source_commit() { return KORVEL_SOURCE_COMMIT; }

Result<boost::urls::url> parse_absolute_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed)
    return Err(Error(fmt::format("invalid URL `{}`: {}", text, parsed.error().message())));
  // The parse result only views `text`; this copy owns its characters and can be edited.
  boost::urls::url u(*parsed);
  u.set_scheme(util::ascii_lower(std::string(u.scheme())));
  // The scheme's own rules decide the host's case: web hosts are names and
  // compare without case; other schemes keep what was written.
  if (u.scheme() == "http" || u.scheme() == "https") {
    if (u.host().empty()) return Err(Error(fmt::format("invalid URL `{}`: empty host", text)));
    u.set_encoded_host(util::ascii_lower(std::string(u.encoded_host())));
    // The rebuild uses the encoded pieces, so existing escapes are not encoded twice, and the
    // authority carries any user info and port along.
    if (u.encoded_path().empty()) {
      // Boost.URL keeps an empty path apart from "/"; the web's rules do not.
      u = boost::urls::url(
          std::string(u.scheme()) + "://" + std::string(u.encoded_authority()) + "/" +
          (u.has_query() ? "?" + std::string(u.encoded_query()) : std::string()) +
          (u.has_fragment() ? "#" + std::string(u.encoded_fragment()) : std::string()));
    }
  }
  return u;
}

std::string banner_line(const DesktopSettings& settings) {
  return fmt::format("Korvel: mode={} server target {} (oss-sha {})", kBuildMode,
                     settings.server_url, source_commit());
}

// Stops at the first address that does not parse, in the order server, API, origin; a bad API
// address fails the whole call.
Result<AppConfig> make_app_config(const DesktopSettings& settings) {
  auto server = parse_absolute_url(settings.server_url);
  if (!server.ok()) return std::move(server).error();
  auto api = parse_absolute_url(settings.api_url);
  if (!api.ok()) return std::move(api).error();
  auto origin = parse_absolute_url(settings.app_origin);
  if (!origin.ok()) return std::move(origin).error();
  return AppConfig{.server_url = std::move(server).value(),
                   .app_origin = std::move(origin).value()};
}

// An explicit port wins over the scheme's default, and 0 means that no default is known. Schemes
// are compared exactly, so pass a URL whose scheme is already lower-case.
std::uint16_t effective_port(const boost::urls::url_view_base& url) {
  if (url.has_port()) return url.port_number();
  if (url.scheme() == "https") return 443;
  if (url.scheme() == "http") return 80;
  return 0;
}

std::string origin_text(const boost::urls::url_view_base& url) {
  std::string out = std::string(url.scheme()) + "://" + std::string(url.encoded_host());
  bool default_port = (url.scheme() == "https" && url.port_number() == 443) ||
                      (url.scheme() == "http" && url.port_number() == 80);
  if (url.has_port() && !url.port().empty() && !default_port) out += ":" + std::string(url.port());
  return out;
}

}  // namespace korvel::desktop
