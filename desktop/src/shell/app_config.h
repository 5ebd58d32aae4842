// The desktop's built-in URL settings and their parsed form.
//
// The server URL, the API URL and the application origin are fixed when the
// program is built; nothing at run time overrides them. The application origin
// is the custom URI scheme the main window's pages are served under.
#pragma once

#include <boost/url/url.hpp>
#include <string>
#include <string_view>

#include "util/result.h"

namespace korvel::desktop {

// The built-in settings.
struct DesktopSettings {
  std::string server_url;
  std::string api_url;
  std::string app_origin;
};
const DesktopSettings& built_in_settings();

// The scheme the embedded front end is served under, and its one host.
inline constexpr std::string_view kAppScheme = "korvel-app";

// The program's build labels, printed in the start-up banner.
inline constexpr std::string_view kBuildMode = "bundled";
std::string_view source_commit();

struct AppConfig {
  boost::urls::url server_url;
  boost::urls::url app_origin;
};

// Parses an absolute URL the way the guards compare them: scheme and, for
// http(s), the host in lower case; an empty path becomes "/". Fails with
// "invalid URL `{}`: {}".
Result<boost::urls::url> parse_absolute_url(std::string_view text);

// "Korvel: mode={} server target {} (oss-sha {})", the server URL as configured.
std::string banner_line(const DesktopSettings& settings);

Result<AppConfig> make_app_config(const DesktopSettings& settings);

// Scheme "://" host, and ":" port only when it is not the scheme's default.
std::string origin_text(const boost::urls::url_view_base& url);

// The port of `url`, or its scheme's default (0 when there is none).
std::uint16_t effective_port(const boost::urls::url_view_base& url);

}  // namespace korvel::desktop
