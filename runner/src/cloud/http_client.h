// The request step every runner call shares: the credential URL check, the
// send through the shared client, and the mapping of a missing response.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "cloud/cloud_client.h"
#include "cloud/transport_error.h"
#include "platform/http/client.h"
#include "util/uuid.h"

namespace korvel::cloud {

// The log target of the cloud HTTP transport: polls, posts and their retries.
inline constexpr std::string_view kHttpLogTarget = "korvel::cloud::http";

// "Bearer {token}".
std::string bearer_header(std::string_view token);

// Sends `request` (which carries credentials) through `cloud.http`. A URL that
// may not carry credentials is refused before anything is sent (Local); a
// request that produced no response is classify_request_error of its failure.
// Any status is a response.
boost::asio::awaitable<TransportResult<http::Response>> send_credentialed(const CloudClient& cloud,
                                                                          http::Request request);
// send_credentialed of a request whose URL passed require_credential_url
// already: a URL built once and sent to again and again (a runner's polls).
boost::asio::awaitable<TransportResult<http::Response>> send_to_checked_url(
    const CloudClient& cloud, http::Request request);
// The same for a call whose successful reply is read as a record: a 2xx reply
// whose body was cut off is classify_reply_failure's Protocol error
// "{what} body: …".
boost::asio::awaitable<TransportResult<http::Response>> send_credentialed(const CloudClient& cloud,
                                                                          http::Request request,
                                                                          std::string_view what);

// classify_http_status of the response's status and body text.
TransportError error_from_response(const http::Response& response);

// A UUID as one URL path segment (lower-case hyphenated; encoded all the same).
std::string uuid_segment(const util::Uuid& id);

}  // namespace korvel::cloud
