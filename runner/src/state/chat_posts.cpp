#include "state/chat_posts.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "state/chat_session.h"
#include "state/open_chat_turns.h"
#include "util/async/blocking.h"
#include "util/async/channel.h"
#include "util/async/clock.h"
#include "util/async/select.h"
#include "util/async/timeout.h"
#include "util/async/watch.h"
#include "util/log.h"

namespace korvel::state {

namespace log = util::log;

namespace {

// Where a message stood in what the session sent: how many messages of the
// other lane it sent before it, and when. A lane posts a message once the
// other lane is done (posted or gave up) with every one of those, so the
// cloud and the desktop hear the session in its own order: a turn's last
// deltas before its completion, its first ones after its start (a desktop
// relay ends at the completion, and a reader that starts a message anew at
// chat_message_started drops what came before it). The wait is bounded by
// kChatPostOrderWait from the send: a lane stuck on a slow cloud delays the
// other by no more than that, and what queued behind the stuck message has
// waited that long already and goes on at once.
struct LaneOrder {
  std::uint64_t other_before = 0;
  async::TimePoint sent{};
};

// A lane's count of the messages it is done with, watched by the other.
using LaneDone = async::WatchSender<std::uint64_t>;
using LaneDoneWatch = async::WatchReceiver<std::uint64_t>;

void count_done(LaneDone& done) {
  done.send_modify([](std::uint64_t& n) { ++n; });
}

async::awaitable<void> wait_for_other_lane(LaneDoneWatch& other_done, const LaneOrder& order) {
  const async::TimePoint deadline = order.sent + kChatPostOrderWait;
  for (;;) {
    if (other_done.borrow_and_update() >= order.other_before) co_return;
    auto woke = co_await async::select_biased(async::changed(other_done), async::until(deadline));
    if (woke.index() == 1) co_return;   // held long enough: out of order rather than late
    if (!std::get<0>(woke)) co_return;  // the other lane has ended
  }
}

// A chat event with the turn it belongs to (the count of turns the session
// had started when it was sent: what comes after a turn's ending, its last
// timing, still counts with it), so that drops are told once per turn.
struct LaneEvent {
  std::uint64_t turn = 0;
  LaneOrder order;
  cloud::ClientMsg message;
};

// One of the session's own messages, with its place among the events.
struct OwnPost {
  LaneOrder order;
  cloud::ClientMsg message;
};

bool is_timing(const cloud::ClientMsg& message) {
  const auto* event = message.get_if<cloud::ClientMsg::ChatEvent>();
  return event != nullptr && event->kind == "chat_timing";
}

// What the chat's user waits for: a turn's ending (its completion or
// failure), and the refusal of a message that came while a turn ran. That
// message is acknowledged and marked taken as it is refused, so the cloud
// never offers it again: the refusal is all its sender will hear.
bool must_reach_the_cloud(const cloud::ClientMsg& message) {
  if (ends_chat_turn(message)) return true;
  const auto* failed = message.get_if<cloud::ClientMsg::ChatFailed>();
  return failed != nullptr && failed->code == "chat_turn_active";
}

// Such a post is tried again, under one key and with a growing pause, until
// the cloud takes it or refuses it outright. The daemon's stop ends the tries
// (`stop`): a turn stays on record, and the next start reports it lost.
async::awaitable<Status> post_turn_ending(OutboundSender cloud, cloud::ClientMsg message,
                                          async::Event stop) {
  const cloud::RunnerOutbound envelope{util::Uuid::new_v4(), std::move(message)};
  async::Duration pause = kChatEndingFirstRetry;
  bool told = false;
  for (;;) {
    co_await wait_for_link(cloud, stop);
    SendOutcome sent = co_await runner_out_deliver_now(cloud, envelope);
    if (sent.status.ok() || sent.refused || stop.is_set()) {
      if (told && sent.status.ok()) {
        log::info(kChatLogTarget, "the cloud took the chat's post after all");
      }
      co_return std::move(sent.status);
    }
    if (!told) {
      log::warn(kChatLogTarget,
                "the cloud did not take a chat post its user waits for; trying again",
                {{"error", sent.status.error().full()}});
      told = true;
    }
    auto woke = co_await async::select_biased(async::fired(stop), async::after(pause));
    if (woke.index() == 0) co_return std::move(sent.status);
    pause = std::min<async::Duration>(pause * 2, kChatEndingRetryCap);
  }
}

async::awaitable<void> post_own_messages(OutboundSender cloud, async::Receiver<OwnPost> pending,
                                         ChatDrain::Ticket ticket, ChatPostDelivered delivered,
                                         LaneDone done, LaneDoneWatch events_done,
                                         async::Event stop) {
  while (std::optional<OwnPost> next = co_await pending.recv()) {
    co_await wait_for_other_lane(events_done, next->order);
    std::optional<cloud::ClientMsg> copy;
    if (delivered) copy = next->message;
    // Only the cloud's: a local client that went away hears nothing more.
    const bool must_arrive =
        cloud.mode == OutboundSender::Mode::Direct && must_reach_the_cloud(next->message);
    // Statements, not a conditional of two awaits: g++ 12 mishandles the
    // temporaries of such an expression in a coroutine.
    Status sent;
    if (must_arrive) {
      sent = co_await post_turn_ending(cloud, std::move(next->message), stop);
    } else {
      sent = co_await runner_out_send(cloud, std::move(next->message));
    }
    count_done(done);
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
                                   std::string session, LaneDone done, LaneDoneWatch own_done) {
  Drops drops(session);
  while (std::optional<LaneEvent> next = co_await pending.recv()) {
    if (pending.size() >= kChatEventBacklog) {
      drops.add(next->turn, "too many events wait");
      count_done(done);
      continue;
    }
    co_await wait_for_other_lane(own_done, next->order);
    const async::Duration limit = is_timing(next->message) ? async::Duration(kChatTimingPostLimit)
                                                           : async::Duration(kChatEventPostLimit);
    auto posting = runner_out_send(cloud, std::move(next->message));
    auto sent = co_await async::with_timeout(std::move(posting), limit);
    count_done(done);
    if (sent && sent->ok()) continue;
    // The cloud does not take events now: what waited behind this one is
    // dropped with it, so that the next events are current ones.
    const std::string why = sent ? sent->error().full() : std::string("post timed out");
    drops.add(next->turn, why);
    for (auto behind = pending.try_recv(); behind.status == async::RecvStatus::ok;
         behind = pending.try_recv()) {
      drops.add(behind.value->turn, why, true);
      count_done(done);
    }
  }
  if (drops.total() != 0) {
    log::info(kChatLogTarget, "chat events dropped in this session",
              {{"chat_session_id", session}, {"count", drops.total()}});
  }
}

// Hands each message to its lane, in the order the session sent them.
async::awaitable<void> split_chat_posts(async::Receiver<cloud::RunnerOutbound> from_session,
                                        async::UnboundedSender<OwnPost> own,
                                        async::UnboundedSender<LaneEvent> events) {
  std::uint64_t turns_started = 0;
  std::uint64_t own_sent = 0;
  std::uint64_t events_sent = 0;
  while (std::optional<cloud::RunnerOutbound> next = co_await from_session.recv()) {
    if (next->message.is<cloud::ClientMsg::ChatEvent>()) {
      ++events_sent;
      (void)events.send(
          LaneEvent{turns_started, LaneOrder{own_sent, async::now()}, std::move(next->message)});
      continue;
    }
    if (next->message.is<cloud::ClientMsg::ChatMessageStarted>()) ++turns_started;
    ++own_sent;
    (void)own.send(OwnPost{LaneOrder{events_sent, async::now()}, std::move(next->message)});
  }
}

}  // namespace

OutboundSender start_chat_posts(const async::executor& ex, OutboundSender cloud,
                                util::Uuid chat_session_id, ChatDrain::Ticket ticket,
                                ChatPostDelivered delivered, async::Event stop) {
  auto [session_tx, session_rx] = async::unbounded_channel<cloud::RunnerOutbound>();
  auto [own_tx, own_rx] = async::unbounded_channel<OwnPost>();
  auto [events_tx, events_rx] = async::unbounded_channel<LaneEvent>();
  auto [own_done, own_done_watch] = async::watch<std::uint64_t>(0);
  auto [events_done, events_done_watch] = async::watch<std::uint64_t>(0);
  async::spawn(ex,
               post_own_messages(cloud, std::move(own_rx), std::move(ticket), std::move(delivered),
                                 std::move(own_done), std::move(events_done_watch),
                                 std::move(stop)));
  async::spawn(ex, post_events(cloud, std::move(events_rx), chat_session_id.to_string(),
                               std::move(events_done), std::move(own_done_watch)));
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
