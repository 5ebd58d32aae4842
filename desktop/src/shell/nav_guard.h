// The navigation guard's decision: the main window shows the embedded front
// end, never the server's own pages. A page on the server's origin (other than
// its API paths) is bounced to the same path, query and fragment under the app origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/shell/app_config.h"

namespace korvel::desktop {

// The bounce target for `url`, or none when the window may show it.
std::optional<std::string> classify_navigation_url(std::string_view url, const AppConfig& config);

// The server's desktop exchange of a sign-in code (the deep link's target):
// its answer sends the window back to where the sign-in started.
inline constexpr std::string_view kSignInExchangePath = "/api/auth/desktop-exchange/";
bool is_sign_in_exchange(std::string_view url, const AppConfig& config);

}  // namespace korvel::desktop
