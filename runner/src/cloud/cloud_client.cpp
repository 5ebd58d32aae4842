/*
 * Builds the cloud's HTTP client with fixed limits and sorts its failures into TransportErrors. A
 * caller reading a reply record passes a failure to classify_reply_failure, which hands it on to
 * classify_request_error unless a 2xx head had already arrived. The credential check stands apart:
 * new_cloud_client does not run it, so a caller must do so for a URL before sending a token there.
 */
#include "cloud/cloud_client.h"

#include <fmt/format.h>

#include "platform/http/url.h"
#include "util/text.h"

namespace korvel::cloud {

std::string cloud_user_agent() { return fmt::format("korvel/{}", KORVEL_VERSION); }

std::string trim_base_url(std::string_view url) {
  // "/" is one byte and never part of a multi-byte UTF-8 sequence, so trimming
  // bytes never splits a character.
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

Result<CloudClient> new_cloud_client(const boost::asio::any_io_executor& ex, std::string base_url,
                                     std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.user_agent = cloud_user_agent();
  options.timeout = timeout;
  options.max_connection_age = std::chrono::seconds(60);
  options.max_body_bytes = http::kDefaultMaxBodyBytes;
  // Redirects are followed, but the client never carries Authorization or
  // X-Api-Key to another origin.
  options.max_redirects = 5;
  auto client = http::Client::create(ex, std::move(options));
  if (!client) return Err(with_context(std::move(client).error(), "building the shared HTTP client"));
  return CloudClient{trim_base_url(base_url), std::move(client).value()};
}

TransportError classify_request_error(const http::Failure& failure) {
  switch (failure.kind) {
    case http::FailureKind::Timeout:
      return TransportError::timeout(failure.message);
    case http::FailureKind::Connect:
      return TransportError::connect(failure.message);
    default:
      return TransportError::network(failure.message);
  }
}

TransportError classify_reply_failure(const http::Failure& failure, std::string_view what) {
  const bool success_head = failure.head_status >= 200 && failure.head_status <= 299;
  // Cancellation is tested apart from the status, because a request cancelled after a 200 head
  // says nothing about the body's validity. With a 200 head and a cut-off body the result is a
  // Protocol error; with a 404 head the failure keeps its request class.
  if (!success_head || failure.kind == http::FailureKind::Cancelled)
    return classify_request_error(failure);
  return TransportError::protocol(fmt::format("{} body: {}", what, failure.message));
}

std::string read_response_text(const http::Response& response) {
  return util::decode_utf8_lossy(response.body);
}

boost::asio::awaitable<http::HttpResult<std::string>> read_response_text(http::Exchange& exchange) {
  auto body = co_await exchange.read_all();
  if (!body) co_return std::move(body).failure();
  co_return util::decode_utf8_lossy(*body);
}

std::string body_excerpt(std::string_view body) {
  constexpr std::size_t kExcerptChars = 256;
  std::string out(util::first_chars(body, kExcerptChars));
  // Sizes are compared in bytes, which works because the excerpt is a prefix: 300 ASCII letters
  // give 256 < 300 and gain the "…", while 256 letters stay as they are.
  if (out.size() < body.size()) out += "…";
  return out;
}

TransportResult<void> require_credential_url(std::string_view url) {
  auto ok = http::require_secure_or_loopback(url);
  if (!ok) return TransportError::local(ok.error().message());
  return {};
}

}  // namespace korvel::cloud
