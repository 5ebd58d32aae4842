/*
 * Keeps one control session open between this machine and the cloud: opens it, polls it for
 * commands, and opens it again after an eviction. Commands from a poll are carried out one after
 * another, and their acknowledgements travel in the body of the next poll. Failed opens and polls
 * are retried with a growing wait, while a revoked membership, token or machine ends the task for
 * good. The waits for an open, a poll or a retry also watch the daemon's disconnect notification,
 * which ends the task.
 */
#include "daemon/machine_control.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "cloud/http_client.h"
#include "cloud/machine_msg.h"
#include "cloud/replies.h"
#include "cloud/replies_read.h"
#include "cloud/session_loop.h"
#include "daemon/create_runner.h"
#include "util/async/select.h"
#include "util/async/timeout.h"
#include "util/log.h"
#include "util/text.h"

namespace korvel::daemon {

namespace log = util::log;

namespace {

constexpr std::size_t kEvictReasonChars = 256;
// The close at shutdown is bounded well inside the daemon's 5 s stop.
constexpr std::chrono::seconds kMachineCloseLimit{3};

// The refusals no retry can cure. Both the open and the poll end the task on these; other failures
// lead to another attempt after a wait.
bool machine_revoked(const cloud::TransportError& e) {
  using Kind = cloud::TransportError::Kind;
  return e.kind() == Kind::MembershipRevoked || e.kind() == Kind::MachineTokenRevoked ||
         e.kind() == Kind::DevMachineRevoked;
}

http::Request machine_request(const MachineControlContext& ctx, std::string method,
                              std::string url) {
  http::Request request(std::move(method), std::move(url));
  request.header("Authorization", cloud::bearer_header(ctx.machine_token));
  return request;
}

http::Request with_json(http::Request request, std::string body) {
  request.header("Content-Type", "application/json");
  request.with_body(std::move(body));
  return request;
}

// A reply outside 200-299 as the session sees it: 409 is an eviction (its
// reason the body, cut to `reason_chars` when given), the rest is classified.
cloud::TransportError failed_reply(const http::Response& response,
                                   std::optional<std::size_t> reason_chars) {
  // Only the poll treats the eviction this yields as one. For an open, a 409 is a failure like the
  // others, retried after `delay_` seconds.
  if (response.status() == 409) {
    std::string reason = cloud::read_response_text(response);
    if (reason_chars) reason = std::string(util::first_chars(reason, *reason_chars));
    return cloud::TransportError::session_evicted(std::move(reason));
  }
  return cloud::error_from_response(response);
}

// A transport failure, a status outside 200-299 and a body that does not parse all come back as an
// error value, so the caller has one place to decide between retrying and ending. `ctx` is held by
// reference across the awaits and must outlive the call.
boost::asio::awaitable<cloud::TransportResult<util::Uuid>> open_machine_session(
    const MachineControlContext& ctx) {
  http::Request request =
      with_json(machine_request(ctx, "POST", machine_url(ctx, "sessions/")), "{}");
  auto reply = co_await cloud::send_credentialed(ctx.cloud, std::move(request));
  if (!reply) co_return std::move(reply).error();
  if (!reply->head.is_success()) co_return failed_reply(*reply, kEvictReasonChars);
  Result<cloud::MachineOpenResponse> opened =
      cloud::read_json_reply<cloud::MachineOpenResponse>(*reply);
  if (!opened.ok()) {
    co_return cloud::TransportError::protocol("machine session body: " + opened.error().full());
  }
  co_return opened->session_id;
}

boost::asio::awaitable<cloud::TransportResult<cloud::PollResponse>> poll_machine_session(
    const MachineControlContext& ctx, const util::Uuid& session_id, std::vector<std::string> acks) {
  const nlohmann::json body = {{"ack", std::move(acks)}};
  http::Request request = with_json(
      machine_request(
          ctx, "POST",
          machine_url(ctx, fmt::format("sessions/{}/poll", cloud::uuid_segment(session_id)))),
      body.dump());
  request.with_timeout(kMachinePollLimit);
  auto reply = co_await cloud::send_credentialed(ctx.cloud, std::move(request));
  if (!reply) co_return std::move(reply).error();
  if (!reply->head.is_success()) co_return failed_reply(*reply, std::nullopt);
  Result<cloud::PollResponse> polled = cloud::read_json_reply<cloud::PollResponse>(*reply);
  if (!polled.ok()) {
    co_return cloud::TransportError::protocol("machine poll body: " + polled.error().full());
  }
  co_return std::move(polled).value();
}

// Called when a shutdown interrupts a poll or the pause after an empty one. After an eviction it
// is not called, as the session is already gone.
boost::asio::awaitable<void> close_machine_session(const MachineControlContext& ctx,
                                                   const util::Uuid& session_id) {
  http::Request request = machine_request(
      ctx, "DELETE",
      machine_url(ctx, fmt::format("sessions/{}/", cloud::uuid_segment(session_id))));
  auto closing = cloud::send_credentialed(ctx.cloud, std::move(request));
  auto closed = co_await async::with_timeout(std::move(closing), kMachineCloseLimit);
  (void)closed;  // the task ends whatever the cloud answered
}

// What a wait against the shutdown request ended with.
enum class Waited { Shutdown, Done };

boost::asio::awaitable<Waited> backoff_wait(const async::NotifyListener& shutdown,
                                            std::uint64_t secs) {
  // The index follows the argument order, so 0 is the shutdown; the other waits in this file read
  // it the same way.
  auto woke = co_await async::select_biased(async::notified(shutdown),
                                            async::after(std::chrono::seconds(secs)));
  co_return woke.index() == 0 ? Waited::Shutdown : Waited::Done;
}

// Lives as long as the task and spans many cloud sessions. What must survive a reopen, such as the
// backoff, the eviction count and the ids already seen, is therefore kept in fields and not in the
// coroutines.
class MachineSession {
 public:
  // The listener is taken from `ctx_`, not from the parameter, which has been moved from by then.
  explicit MachineSession(MachineControlContext ctx)
      : ctx_(std::move(ctx)), shutdown_(ctx_.handles.daemon_state.disconnect.listen()) {}

  boost::asio::awaitable<void> run() {
    for (;;) {
      std::optional<util::Uuid> session = co_await open();
      if (!session) co_return;
      if (!co_await poll_until_evicted(*session)) co_return;
    }
  }

 private:
  // The open session, or none when the task is to end.
  boost::asio::awaitable<std::optional<util::Uuid>> open() {
    for (;;) {
      auto woke = co_await async::select_biased(async::notified(shutdown_),
                                                async::task(open_machine_session(ctx_)));
      if (woke.index() == 0) co_return std::nullopt;
      cloud::TransportResult<util::Uuid> opened = std::move(std::get<1>(woke));
      if (opened) {
        // An open that succeeds resets the retry wait but not `evictions_`. Two daemons evicting
        // each other both open successfully each time, so a reset here would keep the count at 1
        // and the wait would never grow.
        delay_ = 1;
        log::info(kMachineControlTarget, "machine control session open",
                  {{"session_id", opened->to_string()}});
        pending_acks_.clear();
        co_return *opened;
      }
      const cloud::TransportError& e = opened.error();
      if (machine_revoked(e)) {
        log::error(kMachineControlTarget,
                   fmt::format("machine control session unrecoverable: {}", e.to_string()));
        co_return std::nullopt;
      }
      log::warn(
          kMachineControlTarget,
          fmt::format("machine session open failed (retrying in {}s): {}", delay_, e.to_string()));
      // With `delay_` starting at 1, failures in a row wait 1, 2, 4 seconds and so on up to the
      // cap.
      if (co_await backoff_wait(shutdown_, delay_) == Waited::Shutdown) co_return std::nullopt;
      delay_ = next_machine_backoff(delay_);
    }
  }

  // False when the task is to end; true after an eviction (open again at once).
  boost::asio::awaitable<bool> poll_until_evicted(util::Uuid session) {
    for (;;) {
      // Taken before the poll, so the time the cloud held the request counts towards the spacing
      // after an empty reply.
      const async::TimePoint started = async::now();
      std::vector<std::string> acks = std::move(pending_acks_);
      // A moved-from vector is only guaranteed to be valid, not empty; the clear makes sure the
      // next acknowledgements start from nothing.
      pending_acks_.clear();
      // `acks` is copied into the poll, not moved, because a failed poll puts the same ids back
      // into `pending_acks_`.
      auto woke = co_await async::select_biased(
          async::notified(shutdown_), async::task(poll_machine_session(ctx_, session, acks)));
      if (woke.index() == 0) {
        co_await close_machine_session(ctx_, session);
        co_return false;
      }
      cloud::TransportResult<cloud::PollResponse> polled = std::move(std::get<1>(woke));
      if (polled) {
        delay_ = 1;
        // Only a poll that went through ends a run of evictions: it shows that this process really
        // held the session.
        evictions_ = 0;
        const bool empty = polled->messages.empty();
        // One at a time and in the order received. The next poll starts after the last one is
        // handled, and carries the acknowledgements of them all.
        for (cloud::PollMessage& m : polled->messages) {
          auto handling = handle(std::move(m));
          co_await std::move(handling);
        }
        // A cloud that answers at once with nothing must not make the loop
        // spin: the same spacing as the runners' polls.
        if (empty) {
          auto spaced = co_await async::select_biased(
              async::notified(shutdown_), async::until(started + cloud::kMinEmptyPollSpacing));
          if (spaced.index() == 0) {
            co_await close_machine_session(ctx_, session);
            co_return false;
          }
        }
        // After messages there is no pause, so their acknowledgements leave at once.
        continue;
      }
      const cloud::TransportError& e = polled.error();
      if (e.kind() == cloud::TransportError::Kind::SessionEvicted) {
        // Evictions in a row mean another process opens this machine's
        // session (a home folder synced to a second machine, a cloned VM):
        // reopening at once would have the two evict each other without
        // pause. The wait grows as a runner session's does.
        if (evictions_ < std::numeric_limits<std::uint32_t>::max()) ++evictions_;
        const std::chrono::seconds wait = cloud::eviction_backoff(evictions_);
        log::info(
            kMachineControlTarget,
            fmt::format("machine session evicted ({}); reopening in {}s", e.text(), wait.count()));
        // One eviction may be a passing event. Evicted, reopened and evicted again with no
        // successful poll between gives 2 and the warning; with a successful poll between, the
        // second counts as 1 again. The flag is never reset, so the warning comes once per task.
        if (evictions_ >= 2 && !shared_warned_) {
          shared_warned_ = true;
          log::warn(kMachineControlTarget,
                    "another process holds this machine's control session (the same machine "
                    "identity in another daemon: a copied home folder or a cloned machine?); "
                    "backing off between opens");
        }
        // Acknowledgements name messages of the evicted session and are not carried into the next
        // one.
        pending_acks_.clear();
        if (co_await backoff_wait(shutdown_, static_cast<std::uint64_t>(wait.count())) ==
            Waited::Shutdown)
          co_return false;
        co_return true;
      }
      if (machine_revoked(e)) {
        log::error(kMachineControlTarget,
                   fmt::format("machine control session unrecoverable: {}", e.to_string()));
        co_return false;
      }
      // The cloud never took these acknowledgements: they go with the next
      // poll, or the commands they answer would stay unacknowledged.
      pending_acks_.insert(pending_acks_.begin(), acks.begin(), acks.end());
      log::warn(kMachineControlTarget,
                fmt::format("machine poll failed (retrying in {}s): {}", delay_, e.to_string()));
      if (co_await backoff_wait(shutdown_, delay_) == Waited::Shutdown) co_return false;
      delay_ = next_machine_backoff(delay_);
    }
  }

  // The acknowledgement is queued before anything is examined, so duplicates, unreadable messages
  // and kinds not acted on here are acknowledged too.
  boost::asio::awaitable<void> handle(cloud::PollMessage message) {
    pending_acks_.push_back(message.stream_id);
    // A message without a `mid` cannot be recognized as a repeat and is handled each time it
    // arrives.
    if (!message.mid.empty()) {
      // Recorded before decoding and handling, so a message that fails in either is not tried
      // again when it comes back with the same `mid`.
      if (!seen_.insert(message.mid)) {
        log::debug(kMachineControlTarget, "skipping duplicate machine message",
                   {{"mid", message.mid}});
        co_return;
      }
    }
    Result<cloud::MachineMsg> decoded = cloud::deserialize_machine_msg(message.body);
    if (!decoded.ok()) {
      log::warn(kMachineControlTarget,
                fmt::format("unparseable machine message (acked): {}", decoded.error().message()),
                {{"kind", message.type}, {"mid", message.mid}});
      co_return;
    }
    // Awaited to its end: no poll runs while a runner is being created.
    if (auto* create = decoded->get_if<cloud::MachineMsg::CreateRunner>()) {
      auto creating = handle_create_runner(ctx_, std::move(create->cmd));
      co_await std::move(creating);
    } else if (decoded->is<cloud::MachineMsg::ConfigPush>()) {
      log::debug(kMachineControlTarget, "config_push received; not implemented yet — acked");
    }
  }

  // Must stay declared before `shutdown_`, whose initializer reads it; members are initialized in
  // declaration order.
  MachineControlContext ctx_;
  async::NotifyListener shutdown_;
  // Seconds before the next retry, shared by opens and polls. Evictions have their own wait,
  // derived from `evictions_`.
  std::uint64_t delay_ = 1;
  // Evictions since the last successful poll, and whether the sharing of the
  // session was said.
  std::uint32_t evictions_ = 0;
  bool shared_warned_ = false;
  // Stream ids, not the `mid` values that `seen_` holds.
  std::vector<std::string> pending_acks_;
  SeenMessageIds seen_;
};

}  // namespace

// True when the id is new. `ids_` answers the lookup and `order_` remembers age, and both hold the
// same ids. Past `kSeenMachineIds` the oldest is forgotten and would count as new again; a repeat
// does not renew an id's age.
bool SeenMessageIds::insert(const std::string& mid) {
  if (!ids_.insert(mid).second) return false;
  order_.push_back(mid);
  if (order_.size() > kSeenMachineIds) {
    // The erase comes first, because `front()` refers to the string that `pop_front()` destroys.
    ids_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

// The cap also keeps the doubling from overflowing, since each result is fed back in as the next
// input.
std::uint64_t next_machine_backoff(std::uint64_t secs) {
  return std::min(secs * 2, kMachineBackoffCapSecs);
}

// `rest` follows a slash already in the format, so it is given without a leading one: "sessions/"
// ends up as ".../dev-machines/<id>/sessions/".
std::string machine_url(const MachineControlContext& ctx, std::string_view rest) {
  return fmt::format("{}/api/v1/runner/dev-machines/{}/{}", ctx.cloud.base_url,
                     cloud::uuid_segment(ctx.dev_machine_id), rest);
}

// The parameters are taken by value and moved into a session that lives in this coroutine's frame,
// so the references to its context held by the requests stay valid until `run()` returns.
boost::asio::awaitable<void> run_machine_control(state::DaemonHandles handles,
                                                 cloud::CloudClient cloud,
                                                 std::string machine_token,
                                                 util::Uuid dev_machine_id) {
  MachineSession session(MachineControlContext{std::move(cloud), std::move(machine_token),
                                               dev_machine_id, std::move(handles)});
  co_await session.run();
}

}  // namespace korvel::daemon
