// Deep links of the `korvel` scheme: the end of a sign-in that took place in
// the browser comes back as korvel://auth/callback?code=…&state=… (or with
// error=…), and the main window is sent to the server's desktop exchange (or
// to the front end's sign-in page with the error).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/shell/app_config.h"

namespace korvel::desktop {

inline constexpr std::string_view kDeepLinkScheme = "korvel";

struct CallbackParams {
  std::optional<std::string> code, state, error, error_description;
};

// Links are read as a browser reads them (util::browser_url_text): bytes
// outside the URL grammar are percent-encoded first.

// The callback parameters of a recognised link (scheme "korvel", host exactly
// "auth", path exactly "/callback"); none for any other URL.
std::optional<CallbackParams> recognise_deep_link(std::string_view url);

// Where the main window goes for a link's parameters; none without a target
// (no error, and code or state missing).
std::optional<std::string> deep_link_target(const CallbackParams& params, const AppConfig& config);

// What the sign-in card says when the server's exchange of a sign-in code
// answered with the error `status`.
std::string sign_in_refusal_text(unsigned status);

// The argument rule for a launch's command line (program path first): exactly
// one argument that parses as a URL of a configured scheme gives that URL, in
// its browser form.
std::optional<std::string> link_from_arguments(const std::vector<std::string>& args,
                                               const std::vector<std::string>& schemes);

// One line for each argument of a launch (program path first) that does not
// become its link, so that a launch that did nothing says why: an argument
// that is no URL, a URL of another scheme, or every argument when more than
// one came. Arguments are quoted (control characters escaped).
std::vector<std::string> untaken_argument_lines(const std::vector<std::string>& args,
                                                const std::vector<std::string>& schemes);

// application/x-www-form-urlencoded, both ways.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace korvel::desktop
