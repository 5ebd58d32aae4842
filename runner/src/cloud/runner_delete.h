// Deleting a runner's cloud record, with its own short-lived HTTP client.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <string>

#include "platform/http/client.h"
#include "util/result.h"
#include "util/uuid.h"

namespace korvel::cloud {

// User agent "korvel/{version}", 30 s for each whole exchange, redirects
// followed up to 10 (credential headers never carried to another origin),
// bodies capped at 16 MiB. Fails with the HTTP library's error.
Result<http::Client> build_runners_http_client(const boost::asio::any_io_executor& ex);

// "{cloud_url without trailing /}/api/v1/runners/{runner_id}/?purge_local={true|false}".
std::string delete_runner_url(std::string_view cloud_url, const util::Uuid& runner_id,
                              bool purge_local);

// DELETE delete_runner_url with "X-Api-Key: {api_key}" on a client of its own
// (build_runners_http_client). One exchange, never retried; success is a
// status 200-299 with no body or a JSON object. Failures:
//  - "DELETE {url}" with the reason as cause: no response, or a URL that is
//    neither https nor http on a loopback host (nothing sent);
//  - "delete-runner failed: HTTP {status} {reason phrase}: {whole body}" for
//    any other status (an unreadable body counts as empty), 404 included;
//  - "delete-runner failed: HTTP {status} {reason phrase}: the reply is not a
//    JSON object: {body excerpt}" for a success whose body is something else.
boost::asio::awaitable<Status> delete_runner_in_cloud(std::string cloud_url, std::string api_key,
                                                      util::Uuid runner_id, bool purge_local);

}  // namespace korvel::cloud
