#include "cloud/runner_delete.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "cloud/cloud_client.h"
#include "platform/http/reason_phrase.h"
#include "platform/http/url.h"
#include "util/json/dom.h"
#include "util/text.h"

namespace korvel::cloud {

namespace {

constexpr std::chrono::seconds kDeleteTimeout{30};
constexpr int kDeleteMaxRedirects = 10;

}  // namespace

Result<http::Client> build_runners_http_client(const boost::asio::any_io_executor& ex) {
  http::ClientOptions options;
  options.user_agent = cloud_user_agent();
  options.timeout = kDeleteTimeout;
  options.max_redirects = kDeleteMaxRedirects;
  options.max_body_bytes = http::kDefaultMaxBodyBytes;
  return http::Client::create(ex, std::move(options));
}

std::string delete_runner_url(std::string_view cloud_url, const util::Uuid& runner_id,
                              bool purge_local) {
  return fmt::format("{}/api/v1/runners/{}/?purge_local={}", trim_base_url(cloud_url),
                     http::encode_path_segment(runner_id.to_string()),
                     purge_local ? "true" : "false");
}

boost::asio::awaitable<Status> delete_runner_in_cloud(std::string cloud_url, std::string api_key,
                                                      util::Uuid runner_id, bool purge_local) {
  const std::string url = delete_runner_url(cloud_url, runner_id, purge_local);
  auto ex = co_await boost::asio::this_coro::executor;
  auto client = build_runners_http_client(ex);
  if (!client.ok()) co_return Err(std::move(client).error());

  if (auto safe = http::require_secure_or_loopback(url); !safe.ok()) {
    co_return Err(with_context(std::move(safe).error(), "DELETE " + url));
  }
  http::Request request("DELETE", url);
  request.header("X-Api-Key", std::move(api_key));

  auto exchange = co_await client->open(std::move(request));
  if (!exchange) co_return Err(with_context(exchange.error(), "DELETE " + url));
  const std::uint16_t status = exchange->head().status;
  auto text = co_await read_response_text(*exchange);
  if (status < 200 || status > 299)
    co_return Err(Error::format("delete-runner failed: HTTP {}: {}", http::status_line_text(status),
                                body_excerpt(text ? *text : std::string())));
  // The cloud answers a delete with no body (204) or a JSON object; anything
  // else (a proxy's sign-in page, say) came from something that is not the
  // cloud, which has then deleted nothing.
  if (!text) co_return Err(with_context(Error(text.failure().message), "DELETE " + url));
  if (util::trim(*text).empty()) co_return Status();
  auto parsed = json::parse_tree(*text);
  if (parsed.ok() && parsed->is_object()) co_return Status();
  co_return Err(Error::format("delete-runner failed: HTTP {}: the reply is not a JSON object: {}",
                              http::status_line_text(status), body_excerpt(*text)));
}

}  // namespace korvel::cloud
