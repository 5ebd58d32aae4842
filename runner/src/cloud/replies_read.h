// read_json_reply: collects the body of a successful reply and reads it into
// one of the reply records of replies.h.
//
// A failure while the body arrives ends with the HTTP client's error text
// unchanged; every reading failure with "error decoding response body" (the
// reader's reason as its cause). Callers wrap either in their own Protocol
// error ("session body: {}", "poll body: {}", …).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "cloud/replies.h"
#include "cloud/transport_error.h"
#include "platform/http/client.h"
#include "util/result.h"

namespace korvel::cloud {

template <typename T>
boost::asio::awaitable<Result<T>> read_json_reply(http::Exchange exchange);

boost::asio::awaitable<Result<PollResponse>> read_poll_response_json(http::Exchange exchange);
// The enrollment-shaped reply of a successful status, for callers that report a
// TransportError. A body that cannot be read, one that stopped arriving (cut
// off, timed out) included, is the Protocol error "<what> body: …", with the
// HTTP client's description of a failed transfer (classify_reply_failure).
boost::asio::awaitable<TransportResult<EnrollResponse>> read_enroll_reply(http::Exchange exchange,
                                                                          std::string_view what);

// The same for a response whose body was read whole (http::Client::send).
template <typename T>
Result<T> read_json_reply(const http::Response& response) {
  return decode_json_reply<T>(response.body);
}

}  // namespace korvel::cloud
