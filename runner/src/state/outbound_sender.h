// The one way the daemon's tasks post a runner-to-cloud message: give it a fresh
// message id (the post's idempotency key) and post it at once, in the caller's
// task, with the transport's retries, so the caller gets the outcome.
//
//   Status s = co_await runner_out_send(sender, ClientMsg(RunCancelled{...}));
//
// Callers that must not wait long wrap the call in a time limit of their own;
// abandoning it abandons the post at its current step.
//
// While the runner's link is paused on request (runner_disconnect), nothing is
// posted: messages wait in the runner's outbound hold, in order, and go out
// when the link is resumed (runner_reconnect). The sender is told at once, so
// a run goes on (its agent keeps running) rather than waiting for a reconnect.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "cloud/client_msg.h"
#include "cloud/outbound.h"
#include "cloud/session_transport.h"
#include "util/async/channel.h"
#include "util/async/notify.h"
#include "util/async/watch.h"
#include "util/result.h"
#include "util/uuid.h"

namespace korvel::state {

class ApprovalPosts;
class RunEndings;

// What a paused runner holds back. Bounded: beyond kOutboundHoldLimit messages
// the oldest is dropped, with a WARN. Chat events are best effort and never
// held: one sent while the link is paused fails ("runner disconnected").
inline constexpr std::size_t kOutboundHoldLimit = 512;

class OutboundHold {
 public:
  explicit OutboundHold(util::Uuid runner_id);

  // From now on messages wait.
  void pause();
  // Whatever waits goes out (in order, by the task of the send that found the
  // hold paused), then sends post at once again.
  void resume();
  bool paused() const;
  std::size_t held() const;

  // Takes the envelope when it must wait (the link is paused or earlier
  // messages still wait): true. `drain` then tells whether the caller must
  // start the task that posts them once the link is resumed.
  bool take(cloud::RunnerOutbound& envelope, bool& drain);
  // Takes out the held messages of one run, in order: a run that ends while
  // its posts wait keeps them in its ending record instead.
  std::vector<cloud::RunnerOutbound> take_run(const util::Uuid& run_id);
  // The next held message, or none (and the drain is over).
  std::optional<cloud::RunnerOutbound> next_held();
  async::WatchReceiver<bool> watch_paused() const { return paused_rx_; }
  // Completes once nothing waits in the hold and no drain is under way (at
  // once when none is): what was held has been posted or given up.
  boost::asio::awaitable<void> wait_drained() const;

 private:
  util::Uuid runner_id_;
  mutable std::mutex m_;
  // Made when the first message waits and let go when the last has gone out:
  // even an empty deque holds a block, and most runners never hold anything.
  std::optional<std::deque<cloud::RunnerOutbound>> held_;
  bool draining_ = false;  // a task will post what is held
  std::size_t dropped_ = 0;
  async::WatchSender<bool> paused_tx_;
  async::WatchReceiver<bool> paused_rx_;
  // True while messages wait or a drain posts them.
  async::WatchSender<bool> holding_tx_;
  async::WatchReceiver<bool> holding_rx_;
};

struct OutboundSender {
  enum class Mode {
    Direct,    // posted through `transport`
    Disabled,  // offline daemon: dropped, reported as sent
    Queue,     // handed to `queue` (tests and local consumers)
  };
  Mode mode = Mode::Disabled;
  std::shared_ptr<cloud::RunnerTransport> transport;    // Direct only
  std::shared_ptr<OutboundHold> hold;                   // Direct only
  async::UnboundedSender<cloud::RunnerOutbound> queue;  // Queue only
  util::Uuid runner_id;
  // The runner's endings the cloud has not taken (run_endings.h); null for a
  // sender that keeps none (offline, tests).
  std::shared_ptr<RunEndings> endings;
  // The runner's approval requests the cloud has not taken (approval_posts.h):
  // a direct sender hands every approval request to them. Null for a sender
  // that keeps none (offline, tests).
  std::shared_ptr<ApprovalPosts> approvals;

  static OutboundSender direct(std::shared_ptr<cloud::RunnerTransport> transport);
  static OutboundSender disabled(util::Uuid runner_id);
  static OutboundSender queued(async::UnboundedSender<cloud::RunnerOutbound> queue,
                               util::Uuid runner_id);
};

// The idempotency key of a run_events post, named by its content (the run
// and every event as the body carries them): a batch sent again, by the
// mirror's next flush or from an ending record after a restart, is the same
// post under the same key, and any other batch is another post.
util::Uuid run_events_key(const cloud::ClientMsg::RunEvents& events);

// Direct: the post's result (a TransportError as its display text, no context
// added); success at once for a message the hold took, and for an approval
// request the runner's ApprovalPosts took in charge. Disabled: success at
// once, nothing sent or logged. Queue: success once queued, "cloud sender
// dropped: {}" when the receiving side is gone.
boost::asio::awaitable<Status> runner_out_send(OutboundSender sender, cloud::ClientMsg message);

// runner_out_send, telling a refusal of the message (the cloud's own last
// word on it, cloud::is_final_refusal, or a sender that cannot post at all)
// from a failure a later try may cure.
struct SendOutcome {
  Status status;
  bool refused = false;
};
boost::asio::awaitable<SendOutcome> runner_out_deliver(OutboundSender sender,
                                                       cloud::ClientMsg message);

// runner_out_deliver of a message whose key the caller chose (a post that an
// ending record may carry too).
boost::asio::awaitable<SendOutcome> runner_out_deliver_envelope(OutboundSender sender,
                                                                cloud::RunnerOutbound envelope);

// Posts `envelope` as it is (its id the idempotency key of every try), never
// into the hold: while the link is paused it fails at once (not refused), and
// it waits for what the hold is still posting, so it goes out after that.
// For the posts that must arrive: every answer but a final refusal is tried
// again with the back-off of a 5xx (cloud::PostRetry::UntilFinal).
boost::asio::awaitable<SendOutcome> runner_out_deliver_now(OutboundSender sender,
                                                           cloud::RunnerOutbound envelope);

// Waits while `sender`'s link is paused, until it is resumed or `stop` is
// set: what a post that must arrive does before each runner_out_deliver_now
// (which fails at once while the link is paused), rather than hand itself to
// the hold, which counts a post sent as it takes it and drops it when its
// one try after the resume fails.
boost::asio::awaitable<void> wait_for_link(const OutboundSender& sender, async::Event stop = {});

}  // namespace korvel::state
