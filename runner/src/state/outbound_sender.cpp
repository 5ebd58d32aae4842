/*
 * Decides what becomes of a message for the cloud: dropped, queued, held or posted. The sender's
 * mode is settled first; a direct sender then hands approval requests to their own poster and puts
 * other messages, chat events apart, into OutboundHold while the link is paused or earlier ones
 * still wait there. The first message held makes its sender spawn drain_held, which empties the
 * hold after the resume. The draining_ flag, guarded by the hold's mutex, keeps that drain single
 * and sends later messages to the back. runner_out_deliver_now bypasses the hold but waits for it
 * to empty.
 */
#include "state/outbound_sender.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "state/approval_posts.h"
#include "state/run_endings.h"
#include "util/async/runtime.h"
#include "util/async/select.h"
#include "util/log.h"

namespace korvel::state {

namespace {

constexpr std::string_view kOutboundTarget = "korvel::daemon::outbound";

// Posts what the hold keeps once the link is resumed, oldest first; later
// sends wait behind them until the last has gone.
async::awaitable<void> drain_held(std::shared_ptr<cloud::RunnerTransport> transport,
                                  std::shared_ptr<OutboundHold> hold) {
  async::WatchReceiver<bool> paused = hold->watch_paused();
  std::size_t sent = 0;
  for (;;) {
    // Paused again meanwhile: the rest waits for the next resume.
    std::function<bool(const bool&)> resumed = [](const bool& p) { return !p; };
    auto woke = co_await paused.wait_for(std::move(resumed));
    if (!woke) co_return;
    std::optional<cloud::RunnerOutbound> next = hold->next_held();
    // next_held has already cleared draining_ by now, so this coroutine must end: the next message
    // held starts a drain of its own.
    if (!next) break;
    // Type and run are read before the envelope is moved into the post; the warning below still
    // needs them.
    const std::string type(next->message.tag());
    const std::optional<util::Uuid> run = message_run_id(next->message);
    cloud::TransportResult<void> posted =
        co_await cloud::post_outbound(transport, std::move(*next));
    // The message has left the hold and is not put back, so a failure loses this one and the drain
    // goes on to the next.
    if (!posted.ok()) {
      util::log::warn(kOutboundTarget,
                      "a message held while disconnected could not be posted; dropped",
                      {{"runner_id", transport->runner_id.to_string()},
                       {"run_id", run ? run->to_string() : std::string()},
                       {"type", type},
                       {"error", posted.error().to_string()}});
    }
    ++sent;
  }
  if (sent != 0) {
    util::log::info(kOutboundTarget, "posted the messages held while disconnected",
                    {{"runner_id", transport->runner_id.to_string()}, {"count", sent}});
  }
}

// A refusal is the cloud's own last word on the message (is_final_refusal);
// every other failure may be cured by a later try.
SendOutcome outcome_of(const cloud::TransportResult<void>& posted) {
  if (posted.ok()) return SendOutcome{};
  return SendOutcome{Err(posted.error().to_error()), cloud::is_final_refusal(posted.error())};
}

// What a sender that posts nothing itself makes of a message: a disabled
// one drops it, a queued one hands it to the queue, and a direct one without
// a transport refuses it. None when the message is for the cloud link.
std::optional<SendOutcome> settle_without_link(OutboundSender& sender,
                                               cloud::RunnerOutbound& envelope) {
  switch (sender.mode) {
    case OutboundSender::Mode::Disabled:
      return SendOutcome{};
    case OutboundSender::Mode::Queue:
      if (!sender.queue.send(std::move(envelope))) {
        // Marked as refused, since trying again cannot reopen a closed queue.
        return SendOutcome{Err(Error("cloud sender dropped: channel closed")), true};
      }
      return SendOutcome{};
    case OutboundSender::Mode::Direct:
      break;
  }
  if (!sender.transport) {
    return SendOutcome{Err(Error("local: runner has no cloud transport")), true};
  }
  // The envelope has not been moved on this path, so the caller can still hold or post it.
  return std::nullopt;
}

}  // namespace

// Both watches start at false, not paused and nothing held, so wait_drained completes at once on a
// hold never used.
OutboundHold::OutboundHold(util::Uuid runner_id) : runner_id_(runner_id) {
  auto [tx, rx] = async::watch<bool>(false);
  paused_tx_ = std::move(tx);
  paused_rx_ = std::move(rx);
  auto [htx, hrx] = async::watch<bool>(false);
  holding_tx_ = std::move(htx);
  holding_rx_ = std::move(hrx);
}

// Covers the last post too. With one message held, next_held hands it out, it is posted, and only
// the following call finds nothing and sets the watch to false. While the link stays paused with
// messages held, this keeps waiting.
boost::asio::awaitable<void> OutboundHold::wait_drained() const {
  async::WatchReceiver<bool> holding = holding_rx_;
  std::function<bool(const bool&)> idle = [](const bool& h) { return !h; };
  (void)co_await holding.wait_for(std::move(idle));
}

void OutboundHold::pause() { paused_tx_.send_replace(true); }
// Posts nothing itself: the drain waiting on this watch wakes and empties the hold.
void OutboundHold::resume() { paused_tx_.send_replace(false); }
bool OutboundHold::paused() const { return paused_tx_.borrow(); }

std::size_t OutboundHold::held() const {
  std::lock_guard lock(m_);
  // A message the drain has taken out and is still posting is no longer counted.
  return held_ ? held_->size() : 0;
}

// On false the envelope is untouched and the caller sends it itself; on true it has been moved
// into the hold.
bool OutboundHold::take(cloud::RunnerOutbound& envelope, bool& drain) {
  drain = false;
  std::lock_guard lock(m_);
  // The draining_ half keeps the order after a resume. With A and B held and A being posted, a new
  // C finds the link up but still goes in behind B; by paused() alone it would overtake B.
  if (!draining_ && !paused()) return false;
  if (!held_) held_.emplace();
  if (held_->size() >= kOutboundHoldLimit) {
    // The oldest goes: what is newest says most about where the work stands.
    const std::optional<util::Uuid> run = message_run_id(held_->front().message);
    util::log::warn(kOutboundTarget, "outbound hold full while disconnected; dropped the oldest",
                    {{"runner_id", runner_id_.to_string()},
                     {"run_id", run ? run->to_string() : std::string()},
                     {"type", std::string(held_->front().message.tag())},
                     {"dropped_so_far", ++dropped_}});
    held_->pop_front();
  }
  held_->push_back(std::move(envelope));
  // True only for the call that finds no drain under way. That caller must spawn drain_held:
  // without it the held messages would stay, and later ones would pile up behind them even with
  // the link up.
  drain = !draining_;
  draining_ = true;
  holding_tx_.send_replace(true);
  return true;
}

std::vector<cloud::RunnerOutbound> OutboundHold::take_run(const util::Uuid& run_id) {
  std::vector<cloud::RunnerOutbound> out;
  std::lock_guard lock(m_);
  if (!held_) return out;
  for (auto it = held_->begin(); it != held_->end();) {
    // A message that belongs to no run compares unequal to the id and stays held.
    if (message_run_id(it->message) == run_id) {
      out.push_back(std::move(*it));
      it = held_->erase(it);
    } else {
      ++it;
    }
  }
  // Even when this empties the hold, draining_ stays set; the drain clears it once next_held finds
  // nothing.
  return out;
}

std::optional<cloud::RunnerOutbound> OutboundHold::next_held() {
  std::lock_guard lock(m_);
  if (!held_ || held_->empty()) {
    // Finding the hold empty and clearing the flag are one step under the lock. Otherwise take()
    // could add a message in between, see a drain still marked as running and leave it with nobody
    // to post it.
    draining_ = false;
    held_.reset();
    holding_tx_.send_replace(false);
    return std::nullopt;
  }
  cloud::RunnerOutbound next = std::move(held_->front());
  held_->pop_front();
  return next;
}

OutboundSender OutboundSender::direct(std::shared_ptr<cloud::RunnerTransport> transport) {
  OutboundSender s;
  s.mode = Mode::Direct;
  // The transport must not be null; it is read here, before the move below empties the pointer.
  s.runner_id = transport->runner_id;
  // Shared, because senders are passed by value: each copy must see the same pause and the same
  // held messages.
  s.hold = std::make_shared<OutboundHold>(s.runner_id);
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

util::Uuid run_events_key(const cloud::ClientMsg::RunEvents& events) {
  std::string name = "run events";
  for (const cloud::MirroredRunEvent& e : events.events) {
    // One compact line per event, its own line breaks escaped, so the breaks between events are
    // unambiguous. Text that is not valid UTF-8 is replaced rather than making dump throw. The
    // same events of the same run give the same key again, while the same events split into other
    // batches do not.
    nlohmann::json one = {{"seq", e.seq}, {"kind", e.kind}, {"payload", e.payload}};
    name += '\n';
    name += one.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return util::Uuid::new_v5(events.run_id, name);
}

boost::asio::awaitable<SendOutcome> runner_out_deliver(OutboundSender sender,
                                                       cloud::ClientMsg message) {
  // Uuid::new_v4 takes its bytes from the system's cryptographic source.
  const auto* events = message.get_if<cloud::ClientMsg::RunEvents>();
  // Any other message gets a fresh key on each call, so a caller that wants its retries recognised
  // as one message must build the envelope itself and reuse it. The key is made before the move,
  // while events still points into the message.
  const util::Uuid key = events ? run_events_key(*events) : util::Uuid::new_v4();
  cloud::RunnerOutbound envelope{key, std::move(message)};
  co_return co_await runner_out_deliver_envelope(std::move(sender), std::move(envelope));
}

boost::asio::awaitable<SendOutcome> runner_out_deliver_envelope(OutboundSender sender,
                                                                cloud::RunnerOutbound envelope) {
  if (std::optional<SendOutcome> settled = settle_without_link(sender, envelope)) {
    co_return std::move(*settled);
  }
  if (sender.approvals && is_approval_request(envelope.message)) {
    // Somebody waits for its answer: it must arrive, and its sender must not
    // wait on the cloud meanwhile.
    if (sender.approvals->add(std::move(envelope))) {
      async::executor ex = co_await boost::asio::this_coro::executor;
      async::spawn(ex, report_approval_posts(sender.approvals, sender));
    }
    // Success here, as for a held message below, means the message was taken over, not that the
    // cloud has it.
    co_return SendOutcome{};
  }
  if (sender.hold) {
    if (envelope.message.is<cloud::ClientMsg::ChatEvent>()) {
      // A chat event is never held: while paused it fails without counting as refused, and once
      // the link is up it goes straight out, even ahead of messages still draining.
      if (sender.hold->paused()) {
        co_return SendOutcome{Err(Error("runner disconnected; chat event not sent")), false};
      }
    } else if (bool drain = false; sender.hold->take(envelope, drain)) {
      if (drain) {
        async::executor ex = co_await boost::asio::this_coro::executor;
        async::spawn(ex, drain_held(sender.transport, sender.hold));
      }
      co_return SendOutcome{};
    }
  }
  cloud::TransportResult<void> posted =
      co_await cloud::post_outbound(sender.transport, std::move(envelope));
  co_return outcome_of(posted);
}

boost::asio::awaitable<SendOutcome> runner_out_deliver_now(OutboundSender sender,
                                                           cloud::RunnerOutbound envelope) {
  if (std::optional<SendOutcome> settled = settle_without_link(sender, envelope)) {
    co_return std::move(*settled);
  }
  if (sender.hold) {
    // Checked before the wait, which would otherwise last as long as the pause. The failure is not
    // a refusal, so report_lost_chat_turn tries again.
    if (sender.hold->paused()) {
      co_return SendOutcome{Err(Error("runner disconnected; sent once the link is back")), false};
    }
    co_await sender.hold->wait_drained();
  }
  cloud::TransportResult<void> posted = co_await cloud::post_outbound(
      sender.transport, std::move(envelope), cloud::PostRetry::UntilFinal);
  co_return outcome_of(posted);
}

boost::asio::awaitable<void> wait_for_link(const OutboundSender& sender, async::Event stop) {
  if (!sender.hold) co_return;
  async::WatchReceiver<bool> paused = sender.hold->watch_paused();
  // Reading also marks the value as seen, so changed() wakes only for a later one. The loop looks
  // again because the link may have been paused anew by then.
  while (paused.borrow_and_update() && !stop.is_set()) {
    auto woke = co_await async::select_biased(async::fired(stop), async::changed(paused));
    // Returns on the stop, or when the watch can no longer change, without saying which; a return
    // is no promise that the link is up.
    if (woke.index() == 0 || !std::get<1>(woke)) co_return;
  }
}

boost::asio::awaitable<Status> runner_out_send(OutboundSender sender, cloud::ClientMsg message) {
  // Only the status is passed on. A caller that must tell a refusal from a passing failure needs
  // runner_out_deliver.
  SendOutcome outcome = co_await runner_out_deliver(std::move(sender), std::move(message));
  co_return std::move(outcome.status);
}

}  // namespace korvel::state
