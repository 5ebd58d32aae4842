#include "state/chat_posts.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "state/chat_session.h"
#include "util/async/blocking.h"
#include "util/async/channel.h"
#include "util/async/clock.h"
#include "util/async/timeout.h"
#include "util/log.h"

namespace korvel::state {

namespace log = util::log;

namespace {

// A chat event with the turn it belongs to (the count of turns the session
// had started when it was sent: what comes after a turn's ending, its last
// timing, still counts with it), so that drops are told once per turn.
struct LaneEvent {
  std::uint64_t turn = 0;
  cloud::ClientMsg message;
};

bool is_timing(const cloud::ClientMsg& message) {
  const auto* event = message.get_if<cloud::ClientMsg::ChatEvent>();
  return event != nullptr && event->kind == "chat_timing";
}

async::awaitable<void> post_own_messages(OutboundSender cloud,
                                         async::Receiver<cloud::ClientMsg> pending,
                                         ChatDrain::Ticket ticket, ChatPostDelivered delivered) {
  while (std::optional<cloud::ClientMsg> next = co_await pending.recv()) {
    std::optional<cloud::ClientMsg> copy;
    if (delivered) copy = *next;
    Status sent = co_await runner_out_send(cloud, std::move(*next));
    if (!sent.ok()) {
      log::warn(kChatLogTarget, "chat message post failed", {{"error", sent.error().full()}});
      continue;
    }
    if (copy) {
      // By value: the call runs to its end even if this task is cancelled.
      auto tell = [delivered, message = std::move(*copy)] { delivered(message); };
      co_await async::spawn_blocking(tell);
    }
  }
  (void)ticket;  // held until the last own message has gone
}

// Counts drops; the first of a turn is logged at WARN with why. The events
// dropped with it (`told`: those that waited behind it, of this turn or a later
// one) are covered by that warning.
class Drops {
 public:
  explicit Drops(std::string session) : session_(std::move(session)) {}
  void add(std::uint64_t turn, std::string_view why, bool told = false) {
    if (!warned_turn_ || *warned_turn_ < turn) {
      warned_turn_ = turn;
      if (!told) {
        log::warn(kChatLogTarget, "chat events dropped; the cloud does not take them in time",
                  {{"chat_session_id", session_}, {"why", std::string(why)}});
      }
    }
    ++total_;
  }
  std::size_t total() const { return total_; }

 private:
  std::string session_;
  std::optional<std::uint64_t> warned_turn_;
  std::size_t total_ = 0;
};

async::awaitable<void> post_events(OutboundSender cloud, async::Receiver<LaneEvent> pending,
                                   std::string session) {
  Drops drops(session);
  while (std::optional<LaneEvent> next = co_await pending.recv()) {
    if (pending.size() >= kChatEventBacklog) {
      drops.add(next->turn, "too many events wait");
      continue;
    }
    const async::Duration limit = is_timing(next->message) ? async::Duration(kChatTimingPostLimit)
                                                           : async::Duration(kChatEventPostLimit);
    auto posting = runner_out_send(cloud, std::move(next->message));
    auto sent = co_await async::with_timeout(std::move(posting), limit);
    if (sent && sent->ok()) continue;
    // The cloud does not take events now: what waited behind this one is
    // dropped with it, so that the next events are current ones.
    const std::string why = sent ? sent->error().full() : std::string("post timed out");
    drops.add(next->turn, why);
    for (auto behind = pending.try_recv(); behind.status == async::RecvStatus::ok;
         behind = pending.try_recv()) {
      drops.add(behind.value->turn, why, true);
    }
  }
  if (drops.total() != 0) {
    log::info(kChatLogTarget, "chat events dropped in this session",
              {{"chat_session_id", session}, {"count", drops.total()}});
  }
}

// Hands each message to its lane, in the order the session sent them.
async::awaitable<void> split_chat_posts(async::Receiver<cloud::RunnerOutbound> from_session,
                                        async::UnboundedSender<cloud::ClientMsg> own,
                                        async::UnboundedSender<LaneEvent> events) {
  std::uint64_t turns_started = 0;
  while (std::optional<cloud::RunnerOutbound> next = co_await from_session.recv()) {
    if (next->message.is<cloud::ClientMsg::ChatEvent>()) {
      (void)events.send(LaneEvent{turns_started, std::move(next->message)});
      continue;
    }
    if (next->message.is<cloud::ClientMsg::ChatMessageStarted>()) ++turns_started;
    (void)own.send(std::move(next->message));
  }
}

}  // namespace

OutboundSender start_chat_posts(const async::executor& ex, OutboundSender cloud,
                                util::Uuid chat_session_id, ChatDrain::Ticket ticket,
                                ChatPostDelivered delivered) {
  auto [session_tx, session_rx] = async::unbounded_channel<cloud::RunnerOutbound>();
  auto [own_tx, own_rx] = async::unbounded_channel<cloud::ClientMsg>();
  auto [events_tx, events_rx] = async::unbounded_channel<LaneEvent>();
  async::spawn(
      ex, post_own_messages(cloud, std::move(own_rx), std::move(ticket), std::move(delivered)));
  async::spawn(ex, post_events(cloud, std::move(events_rx), chat_session_id.to_string()));
  async::spawn(ex,
               split_chat_posts(std::move(session_rx), std::move(own_tx), std::move(events_tx)));
  return OutboundSender::queued(std::move(session_tx), cloud.runner_id);
}

boost::asio::awaitable<void> post_chat_started(OutboundSender sender, util::Uuid chat_session_id,
                                               std::string local_id) {
  cloud::ClientMsg::ChatStarted started;
  started.chat_session_id = chat_session_id;
  started.local_thread_id = local_id;
  started.local_session_id = std::move(local_id);
  started.started_at = util::system_clock().now();
  Status sent = co_await runner_out_send(std::move(sender), cloud::ClientMsg(std::move(started)));
  if (!sent.ok()) {
    log::debug(kChatLogTarget, "chat started event post failed", {{"error", sent.error().full()}});
  }
}

boost::asio::awaitable<void> post_chat_timing_event(OutboundSender sender,
                                                    cloud::ClientMsg message) {
  auto sent = co_await async::with_timeout(runner_out_send(std::move(sender), std::move(message)),
                                           kChatTimingPostLimit);
  if (!sent) {
    log::debug(kChatLogTarget, "chat timing event post timed out");
  } else if (!sent->ok()) {
    log::debug(kChatLogTarget, "chat timing event post failed", {{"error", sent->error().full()}});
  }
}

}  // namespace korvel::state
