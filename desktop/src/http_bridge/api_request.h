// The checked, native send every bridge command shares: the ApiRequest record
// the front end hands over, who may ask (the app UI in the main web view),
// what may be asked (the API's /api/ and /auth/ paths, seven methods, plain
// headers), and the exchange itself with session cookies and redirects
// followed by this code, at most 10 requests per call.
//
// Nothing is sent before every check has passed. Redirects never leave the
// API: each target passes the same URL check as the request itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/http_bridge/desktop_http.h"
#include "desktop/src/http_bridge/web_view.h"
#include "platform/http/client.h"
#include "util/result.h"

namespace korvel::json {
class Decoder;
}

namespace korvel::http_bridge {

// An object with camelCase keys or an array of the six values in order
// (trailing optional ones may be left out). `url` must be an absolute URL.
struct ApiRequest {
  std::string id;
  std::string url;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  bool has_body = false;
  std::optional<std::uint64_t> timeout_ms;
};
Status decode_json(json::Decoder& d, ApiRequest& v);

// Where the front end the desktop carries is served: its fixed origin, or the
// server URL when there is none.
struct AppUiOrigin {
  std::string server_url;
  std::optional<std::string> application_origin;
  const std::string& expected() const {
    return application_origin ? *application_origin : server_url;
  }
};

// Scheme, host and port (a missing port counting as the scheme's default).
bool same_origin(std::string_view a, std::string_view b);
// http(s), the API's origin, no user information, a path under "/api/" or "/auth/".
bool is_allowed_api_url(std::string_view url, std::string_view api_base);

struct SentResponse {
  http::Exchange exchange;  // the final response; its body is still to be read
  std::uint64_t generation = 0;
};

using Deadline = std::chrono::steady_clock::time_point;

// Runs the checks and the rounds. Every failure is one of the texts the
// front end knows ("API URL is not allowed", "API request failed", ...).
boost::asio::awaitable<Result<SentResponse>> send_api_request(
    CallingWebView& view, DesktopHttp& http, const AppUiOrigin& app, const ApiRequest& request,
    std::optional<std::string> body, std::optional<Deadline> deadline);

}  // namespace korvel::http_bridge
