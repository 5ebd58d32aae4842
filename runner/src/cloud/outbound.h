// Delivery of one runner-to-cloud message: the idempotency key from the
// envelope id, the endpoint by message kind, and the queued-run report with its
// fallback to an early accept on clouds without that endpoint.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "cloud/client_msg.h"
#include "cloud/retry_policy.h"
#include "cloud/session_transport.h"
#include "cloud/transport_error.h"
#include "util/uuid.h"

namespace korvel::cloud {

// One outgoing message with its random message id.
struct RunnerOutbound {
  util::Uuid id;
  ClientMsg message;
};

// Where a message kind is posted. `operation` names the POST family member.
struct OutboundRoute {
  enum class Operation {
    None,
    RunAction,
    RunEvents,
    RunQueued,
    ChatSessionAction,
    ChatMessageAction
  };
  Operation operation = Operation::None;
  util::Uuid run_id;
  util::Uuid chat_session_id;
  util::Uuid message_id;
  std::string action;  // empty for RunEvents, RunQueued and None
};
OutboundRoute outbound_route(const ClientMsg& msg);

// Posts the envelope (retries included) and returns its outcome; hello,
// heartbeat and bye are refused with a Protocol error, run_queued always
// reports success. `mode` is the retry policy's (post_with_retry).
boost::asio::awaitable<TransportResult<void>> post_outbound(
    std::shared_ptr<RunnerTransport> t, RunnerOutbound envelope,
    PostRetry mode = PostRetry::Transient);

// The early accept of a queued run ("{key}-accept-on-enqueue"); failures are
// logged, never returned.
boost::asio::awaitable<void> post_accept_on_enqueue(std::shared_ptr<RunnerTransport> t,
                                                    util::Uuid run_id, std::string idempotency_key);

}  // namespace korvel::cloud
