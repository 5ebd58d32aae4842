// Enrollment with a one-time token (the older way to register a runner; new
// runners are created with runner_create.h). The token in the body is the only
// credential. Nothing is written locally and nothing is logged: persisting the
// reply is the caller's job.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "cloud/cloud_client.h"
#include "cloud/replies.h"
#include "cloud/transport_error.h"

namespace korvel::cloud {

// POST {base_url}/api/v1/runner/runners/enroll/ with
// {"enrollment_token":…,"host_label":…} (exactly these, in this order, no white
// space). One exchange, never retried. Results:
//  - a URL that is neither https nor http on a loopback host: Local, nothing sent;
//  - no response: classify_request_error;
//  - a status outside 200-299: classify_http_status of the body text (invalid
//    UTF-8 replaced; an unreadable body counts as empty);
//  - a body that cannot be read: Protocol "enroll body: {client's description}";
//  - a body that is not one EnrollResponse: Protocol
//    "enroll body: error decoding response body".
boost::asio::awaitable<TransportResult<EnrollResponse>> enroll_runner(const CloudClient& client,
                                                                      std::string enrollment_token,
                                                                      std::string host_label);

// The one exchange behind enroll_runner and create_runner_in_cloud: checks the
// request's URL, sends it once on a fresh connection and reads the reply with
// the results listed above ("<what> body: …"). The fresh connection is there
// because curl re-sends a request by itself when a reused connection turns out
// dead, and neither a one-time token nor a runner creation may go twice.
boost::asio::awaitable<TransportResult<EnrollResponse>> post_for_enroll_reply(
    const CloudClient& client, http::Request request, std::string what);

}  // namespace korvel::cloud
