// The daemon's one client for the cloud's runner API, and the way a request
// that got no usable answer becomes a TransportError.
//
//   TRY_ASSIGN(auto cloud, new_cloud_client(ex, config.daemon.cloud_url, 60s));
//   auto r = co_await cloud.http.send(std::move(request));
//   if (!r) return classify_request_error(r.failure());
//
// Copies of a CloudClient share one HTTP client and its connection pool.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "cloud/transport_error.h"
#include "platform/http/client.h"
#include "util/result.h"

namespace korvel::cloud {

// "korvel/" followed by the program version.
std::string cloud_user_agent();

struct CloudClient {
  // The configured cloud URL without its trailing "/"s; endpoints are this
  // followed by a path starting with "/api/v1/".
  std::string base_url;
  // The shared HTTP client (user agent cloud_user_agent(), the given whole-request
  // time-out, idle pooled connections closed after 60 s, bodies capped at 16 MiB,
  // credential headers dropped on a redirect to another origin).
  http::Client http;
};

// Builds the shared client on the loop `ex`. Does not check the URL (callers that
// send credentials check each request's URL, see require_credential_url). Fails
// only when the HTTP client cannot be set up: "building the shared HTTP client".
Result<CloudClient> new_cloud_client(const boost::asio::any_io_executor& ex, std::string base_url,
                                     std::chrono::milliseconds timeout);

// Drops every trailing "/" and nothing else ("///" becomes "").
std::string trim_base_url(std::string_view url);

// Timeout for a time-out, Connect for a connection that could not be established
// (name lookup, TCP, TLS, proxy), Network for everything else (a broken
// connection, a protocol error, a bad redirect, an over-long body, a refused
// request). The text is the client's own description, unchanged.
TransportError classify_request_error(const http::Failure& failure);

// For a call whose successful reply is read as one of the reply records: a
// failure that came after a 2xx head (the body was cut off, or stopped
// arriving) is a body that cannot be read, the Protocol error
// "{what} body: {the client's description}"; any other failure is
// classify_request_error's.
TransportError classify_reply_failure(const http::Failure& failure, std::string_view what);

// The whole body as text, invalid UTF-8 replaced by U+FFFD. A Response from
// Client::send already holds its whole body, so this cannot fail; the Exchange
// form reads the rest of a streamed body and fails when it cannot be read to its end.
std::string read_response_text(const http::Response& response);
boost::asio::awaitable<http::HttpResult<std::string>> read_response_text(http::Exchange& exchange);

// A reply body quoted in an error message: its first 256 characters, and "…"
// when there were more. A body can be megabytes of anything; the message is
// read by a person (the whole body stays where a command promises it, as the
// REST commands' "detail").
std::string body_excerpt(std::string_view body);

// Credentials go only to https, or to http on a loopback host (the authority is
// parsed, so "http://localhost:1@evil.example" is refused). A refused URL is a
// Local error naming the reason; the URL is shown without its user part, query
// and fragment, which may carry a token.
TransportResult<void> require_credential_url(std::string_view url);

}  // namespace korvel::cloud
