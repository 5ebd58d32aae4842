// Following a redirect by hand: where it goes, what method and body it carries on
// with, and which headers must not follow it. The client follows redirects itself
// (curl's own following strips Authorization only, not X-Api-Key).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"
#include "util/result.h"

namespace korvel::platform::http {

// 301, 302, 303, 307 and 308: the statuses whose Location is followed.
bool is_redirect_status(std::uint16_t status);

// Headers that carry the caller's identity and never go to another origin.
bool is_credential_header(std::string_view name);

struct RedirectPlan {
  std::string url;     // absolute target
  std::string method;  // unchanged: a redirect that would change it is refused
  bool drop_body = false;
  bool cross_origin = false;
};

// The next request after a redirect `status` with `location`, answered to
// `method` on `current_url`; `with_body` tells whether that request carries a
// body. Fails when the location is not a visible-ASCII URL reference, cannot be
// resolved, leaves http(s), or has an authority the URL parsers read
// differently (url_authority); when the target fails the https-or-loopback rule
// while the current URL passes it (a request that started where credentials
// may go never continues where they may not); and when a body would have to
// travel to another origin (a 307/308 keeps it: a one-time token in it must not
// reach a second server). A redirect that would turn the request into a GET
// (303 of anything but GET and HEAD, 301/302 of a POST) is refused with "the
// cloud redirected POST … to GET …; not followed": 307 and 308 carry the
// method and body on.
Result<RedirectPlan> plan_redirect(std::string_view current_url, std::string_view method,
                                   std::uint16_t status, std::string_view location, bool with_body);

// Drops what must not follow the redirect: the body with its Content-Type and
// Content-Length when the method became GET, and the credential headers when the
// target is another origin.
void apply_redirect(const RedirectPlan& plan, std::vector<Header>& headers,
                    std::optional<std::string>& body);

}  // namespace korvel::platform::http
