// The one way the daemon's tasks post a runner-to-cloud message: give it a fresh
// message id (the post's idempotency key) and post it at once, in the caller's
// task, with the transport's retries. No queue sits in between, so the caller
// gets the outcome.
//
//   Status s = co_await runner_out_send(sender, ClientMsg(RunCancelled{...}));
//
// Callers that must not wait long wrap the call in a time limit of their own;
// abandoning it abandons the post at its current step.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "cloud/client_msg.h"
#include "cloud/outbound.h"
#include "cloud/session_transport.h"
#include "util/async/channel.h"
#include "util/result.h"
#include "util/uuid.h"

namespace korvel::state {

struct OutboundSender {
  enum class Mode {
    Direct,    // posted through `transport`
    Disabled,  // offline daemon: dropped, reported as sent
    Queue,     // handed to `queue` (tests and local consumers)
  };
  Mode mode = Mode::Disabled;
  std::shared_ptr<cloud::RunnerTransport> transport;    // Direct only
  async::UnboundedSender<cloud::RunnerOutbound> queue;  // Queue only
  util::Uuid runner_id;

  static OutboundSender direct(std::shared_ptr<cloud::RunnerTransport> transport);
  static OutboundSender disabled(util::Uuid runner_id);
  static OutboundSender queued(async::UnboundedSender<cloud::RunnerOutbound> queue,
                               util::Uuid runner_id);
};

// Direct: the post's result (a TransportError as its display text, no context
// added). Disabled: success at once, nothing sent or logged. Queue: success
// once queued, "cloud sender dropped: {}" when the receiving side is gone.
boost::asio::awaitable<Status> runner_out_send(OutboundSender sender, cloud::ClientMsg message);

}  // namespace korvel::state
