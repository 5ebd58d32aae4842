#include "cloud/enroll.h"

#include "cloud/replies_read.h"
#include "util/json/writer.h"

namespace korvel::cloud {

boost::asio::awaitable<TransportResult<EnrollResponse>> enroll_runner(const CloudClient& client,
                                                                      std::string enrollment_token,
                                                                      std::string host_label) {
  const std::string url = client.base_url + "/api/v1/runner/runners/enroll/";
  // The one-time token is a credential even though it travels in the body.
  if (auto safe = require_credential_url(url); !safe) co_return std::move(safe).error();

  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("enrollment_token");
  w.string(enrollment_token);
  w.key("host_label");
  w.string(host_label);
  w.end_object();

  http::Request request("POST", url);
  request.header("Content-Type", "application/json");
  request.with_body(std::move(body));
  // The enrollment token is for one use; never let curl send it twice.
  request.with_fresh_connection();

  auto exchange = co_await client.http.open(std::move(request));
  if (!exchange) co_return classify_request_error(exchange.failure());

  const std::uint16_t status = exchange->head().status;
  if (status < 200 || status > 299) {
    auto text = co_await read_response_text(*exchange);
    co_return classify_http_status(status, text ? *text : std::string());
  }
  co_return co_await read_enroll_reply(std::move(*exchange), "enroll");
}

}  // namespace korvel::cloud
