#include "state/outbound_sender.h"

#include <fmt/format.h>

namespace korvel::state {

OutboundSender OutboundSender::direct(std::shared_ptr<cloud::RunnerTransport> transport) {
  OutboundSender s;
  s.mode = Mode::Direct;
  s.runner_id = transport->runner_id;
  s.transport = std::move(transport);
  return s;
}

OutboundSender OutboundSender::disabled(util::Uuid runner_id) {
  OutboundSender s;
  s.mode = Mode::Disabled;
  s.runner_id = runner_id;
  return s;
}

OutboundSender OutboundSender::queued(async::UnboundedSender<cloud::RunnerOutbound> queue,
                                      util::Uuid runner_id) {
  OutboundSender s;
  s.mode = Mode::Queue;
  s.queue = std::move(queue);
  s.runner_id = runner_id;
  return s;
}

boost::asio::awaitable<Status> runner_out_send(OutboundSender sender, cloud::ClientMsg message) {
  // Uuid::new_v4 takes its bytes from the system's cryptographic source.
  cloud::RunnerOutbound envelope{util::Uuid::new_v4(), std::move(message)};
  switch (sender.mode) {
    case OutboundSender::Mode::Disabled:
      co_return ok_status();
    case OutboundSender::Mode::Queue:
      if (!sender.queue.send(std::move(envelope))) {
        co_return Err(Error("cloud sender dropped: channel closed"));
      }
      co_return ok_status();
    case OutboundSender::Mode::Direct:
      break;
  }
  if (!sender.transport) co_return Err(Error("local: runner has no cloud transport"));
  cloud::TransportResult<void> posted =
      co_await cloud::post_outbound(sender.transport, std::move(envelope));
  if (!posted.ok()) co_return Err(posted.error().to_error());
  co_return ok_status();
}

}  // namespace korvel::state
