/*
 * Sends requests through the shared client and turns a missing response into a TransportError. The
 * two send_credentialed overloads check the URL first and differ in how they classify a failed
 * exchange; send_to_checked_url leaves the check to its caller. A response of any status is
 * returned as a success, so callers test the status themselves.
 */
#include "cloud/http_client.h"

#include "platform/http/url.h"

namespace korvel::cloud {

std::string bearer_header(std::string_view token) {
  std::string h = "Bearer ";
  h += token;
  return h;
}

boost::asio::awaitable<TransportResult<http::Response>> send_credentialed(const CloudClient& cloud,
                                                                          http::Request request) {
  auto allowed = require_credential_url(request.url);
  if (!allowed) co_return std::move(allowed).error();
  auto reply = co_await cloud.http.send(std::move(request));
  if (!reply) co_return classify_request_error(reply.failure());
  co_return std::move(reply).value();
}

boost::asio::awaitable<TransportResult<http::Response>> send_to_checked_url(
    const CloudClient& cloud, http::Request request) {
  // No check here: poll_runner_session keeps the verdict with its cached URL and does not call
  // this after a refusal.
  auto reply = co_await cloud.http.send(std::move(request));
  if (!reply) co_return classify_request_error(reply.failure());
  co_return std::move(reply).value();
}

// what is a view read after the await, so its text must outlive the whole call.
boost::asio::awaitable<TransportResult<http::Response>> send_credentialed(const CloudClient& cloud,
                                                                          http::Request request,
                                                                          std::string_view what) {
  auto allowed = require_credential_url(request.url);
  if (!allowed) co_return std::move(allowed).error();
  auto reply = co_await cloud.http.send(std::move(request));
  if (!reply) co_return classify_reply_failure(reply.failure(), what);
  co_return std::move(reply).value();
}

TransportError error_from_response(const http::Response& response) {
  return classify_http_status(response.status(), read_response_text(response));
}

std::string uuid_segment(const util::Uuid& id) { return http::encode_path_segment(id.to_string()); }

}  // namespace korvel::cloud
