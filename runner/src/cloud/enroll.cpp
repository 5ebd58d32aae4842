#include "cloud/enroll.h"

#include "cloud/replies_read.h"
#include "util/json/writer.h"

namespace korvel::cloud {

boost::asio::awaitable<TransportResult<EnrollResponse>> enroll_runner(const CloudClient& client,
                                                                      std::string enrollment_token,
                                                                      std::string host_label) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("enrollment_token");
  w.string(enrollment_token);
  w.key("host_label");
  w.string(host_label);
  w.end_object();

  // The one-time token is a credential even though it travels in the body, so
  // the URL is checked as for any other.
  http::Request request("POST", client.base_url + "/api/v1/runner/runners/enroll/");
  request.header("Content-Type", "application/json");
  request.with_body(std::move(body));
  co_return co_await post_for_enroll_reply(client, std::move(request), "enroll");
}

boost::asio::awaitable<TransportResult<EnrollResponse>> post_for_enroll_reply(
    const CloudClient& client, http::Request request, std::string what) {
  if (auto safe = require_credential_url(request.url); !safe) co_return std::move(safe).error();
  request.with_fresh_connection();

  auto exchange = co_await client.http.open(std::move(request));
  // A body cut off before the head was handed over is still a body.
  if (!exchange) co_return classify_reply_failure(exchange.failure(), what);

  const std::uint16_t status = exchange->head().status;
  if (status < 200 || status > 299) {
    auto text = co_await read_response_text(*exchange);
    co_return classify_http_status(status, text ? *text : std::string());
  }
  co_return co_await read_enroll_reply(std::move(*exchange), what);
}

}  // namespace korvel::cloud
