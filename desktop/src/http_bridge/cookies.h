// The session cookie exchange with the web view's cookie store (RFC 6265).
//
// The bridge keeps no cookie jar of its own: before every request round it
// reads the main web view's cookies and picks the ones the round's URL may
// carry; after every response it writes the Set-Cookie answers back into that
// store. Clearing the web view's data therefore clears the bridge's session.
// Callers hold the session lock of DesktopHttp around each call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/http_bridge/web_view.h"
#include "platform/http/request.h"
#include "util/result.h"

namespace korvel::http_bridge {

// A parsed Set-Cookie header (RFC 6265 section 5.2), attributes as given.
struct SetCookie {
  WebCookie cookie;  // domain/path empty when the header carried none
  bool has_domain = false;
  bool has_path = false;  // a Path attribute starting with "/"
};

// None when the header is not visible ASCII (or tab), has no name=value pair,
// or its name is empty. `now` is seconds since the Unix epoch.
std::optional<SetCookie> parse_set_cookie(std::string_view header);

// RFC 6265 section 5.1.1; none when the text is no cookie date.
std::optional<std::int64_t> parse_cookie_date(std::string_view text);

// The URL's path up to its last "/" ("/" when that is the first character or
// there is none).
std::string default_cookie_path(std::string_view url_path);
// RFC 6265 section 5.1.3 and 5.1.4.
bool cookie_domain_matches(std::string_view host, std::string_view domain);
bool cookie_path_matches(std::string_view request_path, std::string_view cookie_path);

// The Cookie header the store's cookies give for `url` (absolute http or https),
// none when no cookie matches. Fails with "cannot read session cookies".
boost::asio::awaitable<Result<std::optional<std::string>>> request_cookie_header(CookieStore& store,
                                                                                 std::string url,
                                                                                 std::int64_t now);
// The selection itself, for a list of cookies already read.
std::optional<std::string> cookie_header_for(const std::vector<WebCookie>& cookies,
                                             std::string_view url, std::int64_t now);

// Writes each acceptable Set-Cookie header of `headers` into the store (an
// expired one is deleted instead). Fails with "cannot update session cookies"
// at the first hand-over that fails; earlier ones stay written.
Status save_response_cookies(CookieStore& store, std::string_view url,
                             const std::vector<http::Header>& headers, std::int64_t now);

// Seconds since the Unix epoch, for the two calls above.
std::int64_t cookie_clock_now();

}  // namespace korvel::http_bridge
