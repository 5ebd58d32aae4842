#include "cloud/api_client.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cloud/cloud_client.h"
#include "cloud/protocol_decode.h"
#include "platform/http/url.h"
#include "util/json/dom.h"
#include "util/json/reader.h"

namespace korvel::cloud {

namespace {

// The reader's words for a lone surrogate escape ("unexpected end of hex
// escape") read as if the reply were cut short: it is whole, and holds
// something that is not valid JSON text.
std::string reply_parse_failure(const Error& error) {
  const std::string said = error.full();
  if (said.starts_with(json::msg::kUnexpectedEndOfHexEscape) ||
      said.starts_with(json::msg::kLoneLeadingSurrogate))
    return fmt::format(
        "the reply holds a lone UTF-16 surrogate escape, which is not valid JSON text ({})", said);
  return said;
}


constexpr std::chrono::seconds kApiTimeout{30};
constexpr int kApiMaxRedirects = 10;

ApiError request_failed(std::string message) {
  return ApiError{
      .message = std::move(message), .detail = std::nullopt, .kind = ApiErrorKind::RequestFailed};
}

}  // namespace

std::string api_user_agent() { return fmt::format("korvel-cli/{}", KORVEL_VERSION); }

Result<ApiClient> build_api_http_client(ApiContext context,
                                        const boost::asio::any_io_executor& ex) {
  http::ClientOptions options;
  options.user_agent = api_user_agent();
  options.timeout = kApiTimeout;
  options.max_redirects = kApiMaxRedirects;
  options.max_body_bytes = http::kDefaultMaxBodyBytes;
  auto client = http::Client::create(ex, std::move(options));
  if (!client) return Err(with_context(std::move(client).error(), "build http client"));
  return ApiClient{.cloud_url = std::move(context.cloud_url),
                   .workspace_slug = std::move(context.workspace_slug),
                   .token = std::move(context.token),
                   .http = std::move(client).value()};
}

void with_api_key_header(http::Request& request, std::string_view token) {
  request.header("X-Api-Key", std::string(token));
}

std::string api_url(std::string_view cloud_url, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url(cloud_url);
  url += "/api/v1/";
  url += path;
  return url;
}

boost::asio::awaitable<ApiResult<nlohmann::json>> api_get(const ApiClient& client,
                                                          std::string path) {
  co_return co_await api_send_json(client, "GET", std::move(path), std::nullopt);
}

boost::asio::awaitable<ApiResult<nlohmann::json>> api_send_json(
    const ApiClient& client, std::string method, std::string path,
    std::optional<nlohmann::json> body) {
  const std::string url = api_url(client.cloud_url, path);

  // The API key goes only where it cannot be read off the wire.
  if (auto secure = http::require_secure_or_loopback(url); !secure.ok()) {
    co_return request_failed(fmt::format("{} {}: {}", method, url, secure.error().message()));
  }

  http::Request request(method, url);
  with_api_key_header(request, client.token);
  request.header("Accept", "application/json");
  if (body) {
    request.header("Content-Type", "application/json");
    request.with_body(json::dump(*body));
  }
  // A POST creates something (a comment, an assistant message): curl must not
  // repeat it by itself on a pooled connection that turned out dead.
  if (method == "POST") request.with_fresh_connection();

  auto exchange = co_await client.http.open(std::move(request));
  if (!exchange) {
    co_return request_failed(fmt::format("{} {}: {}", method, url, exchange.failure().message));
  }
  // The body is read before the status is looked at: a broken body is a
  // request failure whatever the status says.
  auto text = co_await read_response_text(*exchange);
  if (!text) {
    co_return request_failed(fmt::format("{} {}: failed reading response body: {}", method, url,
                                         text.failure().message));
  }
  const std::uint16_t status = exchange->head().status;
  if (status < 200 || status > 299) co_return api_error_text(status, *text);
  if (text->empty()) co_return nlohmann::json(nullptr);

  auto parsed = json::parse_tree(*text);
  if (!parsed.ok()) {
    co_return ApiError{
        .message = fmt::format("invalid JSON from {}: {}", url, reply_parse_failure(parsed.error())),
        .detail = std::move(*text),
        .kind = ApiErrorKind::ServerError};
  }
  co_return std::move(*parsed);
}

std::optional<ApiError> check_reply_shape(const nlohmann::json& reply, ReplyShape shape,
                                          std::string_view url) {
  if (reply.is_null() || reply.is_object()) return std::nullopt;
  if (shape == ReplyShape::kCollection && reply.is_array()) return std::nullopt;
  const std::string text = json::tree_text(reply);
  json::Decoder d(text, {}, json::Source::kTree);
  Error refused = detail::single_line(
      d.invalid_type_here(shape == ReplyShape::kObject ? "a map" : "a map or a sequence"));
  return ApiError{.message = fmt::format("invalid reply from {}: {}", url, refused.message()),
                  .detail = text,
                  .kind = ApiErrorKind::ServerError};
}

}  // namespace korvel::cloud
