// The command-line REST client of the cloud's user API (work items, comments,
// states, workpads, projects, the workspace, the assistant, the signed-in user).
//
//   auto ctx = resolve_api_context(paths);                  // api_context.h
//   TRY_ASSIGN(auto api, build_api_http_client(*ctx, ex));
//   auto items = co_await api_get(api, "workspaces/acme/issues/?limit=5");
//   if (!items) return eprint_line(items.error());           // exit status
//
// The caller builds the path below "/api/v1/" and must percent-encode every value
// it puts into it as one segment (http::encode_path_segment): the client passes
// the path through unchanged. No retries, no logging.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/api_context.h"
#include "cloud/api_error.h"
#include "platform/http/client.h"
#include "util/result.h"

namespace korvel::cloud {

// Read-only after construction; concurrent calls share its connection pool.
struct ApiClient {
  std::string cloud_url;
  std::string workspace_slug;
  std::string token;
  http::Client http;
};

// "korvel-cli/" followed by the program version.
std::string api_user_agent();

// The user-API client: api_user_agent(), 30 s for each whole exchange (body
// included), redirects followed up to 10 (credential headers never carried to
// another origin), bodies capped at 16 MiB. Fails with "build http client"
// (cause: the HTTP library's failure).
Result<ApiClient> build_api_http_client(ApiContext context, const boost::asio::any_io_executor& ex);

// Adds "X-Api-Key". A token that is not a valid header value (a control
// character other than tab, or DEL) makes the request fail when sent, before
// anything goes out; the token is never echoed in the failure.
void with_api_key_header(http::Request& request, std::string_view token);

// cloud_url, "/api/v1/", then `path` without its leading "/"s (a query passes
// through unchanged).
std::string api_url(std::string_view cloud_url, std::string_view path);

// A GET of `path`. See api_send_json.
boost::asio::awaitable<ApiResult<nlohmann::json>> api_get(const ApiClient& client,
                                                          std::string path);

// A request of `method` ("POST", "PATCH", …) for `path`, with `body` as compact
// JSON (members in ascending order of name) when given. A POST goes on a
// connection of its own, so it reaches the cloud at most once. Results:
//  - no response: RequestFailed "{METHOD} {URL}: {description}" (also when the
//    URL is neither https nor http on a loopback host: the token is not sent);
//  - a body that cannot be read (whatever the status): RequestFailed
//    "{METHOD} {URL}: failed reading response body: {description}";
//  - a status outside 200-299: api_error_text(status, body);
//  - an empty body: JSON null;
//  - a body that is not one JSON document: ServerError
//    "invalid JSON from {URL}: {description}", the body as detail.
boost::asio::awaitable<ApiResult<nlohmann::json>> api_send_json(const ApiClient& client,
                                                                std::string method,
                                                                std::string path,
                                                                std::optional<nlohmann::json> body);

// What a command takes a successful reply for: a record (an object) or a
// collection (a list, or an object such as a page envelope).
enum class ReplyShape { kObject, kCollection };

// A reply of another shape (a bare `5`, a text) fails with ServerError
// "invalid reply from {URL}: {decoder's message}" ("invalid type: integer `5`,
// expected a map"), the reply as detail; a null (an empty body) passes.
std::optional<ApiError> check_reply_shape(const nlohmann::json& reply, ReplyShape shape,
                                          std::string_view url);

}  // namespace korvel::cloud
