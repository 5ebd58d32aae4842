#include "daemon/background_tasks.h"

#include <fmt/format.h>

#include <algorithm>

#include "cloud/access_token.h"
#include "state/log_target.h"
#include "state/run_endings.h"
#include "util/async/clock.h"
#include "util/async/select.h"
#include "util/async/timeout.h"
#include "util/log.h"

namespace korvel::daemon {

namespace log = util::log;

namespace {

constexpr std::string_view kTasksTarget = state::kSupervisorLogTarget;

util::Timestamp utc_now() { return util::system_clock().now(); }

}  // namespace

boost::asio::awaitable<void> run_task_wrapper(state::RunExecutor run, state::RunRequest request,
                                              std::shared_ptr<const state::RunContext> context,
                                              async::OneshotSender<bool> done) {
  const util::Uuid run_id = request.run_id;
  Status outcome = co_await run(std::move(request), context);
  if (!outcome.ok()) {
    const std::string chain = outcome.error().full();
    log::error(kTasksTarget, fmt::format("run {} failed: {}", run_id.to_string(), chain));
    cloud::ClientMsg::RunFailed failed;
    failed.run_id = run_id;
    failed.reason = cloud::FailureReason::Internal;
    failed.detail = chain;
    failed.ended_at = utc_now();
    // Kept until the cloud has it, as every run's ending.
    Status sent = co_await state::runner_out_send_ending(context->outbound, {},
                                                         cloud::ClientMsg(std::move(failed)));
    (void)sent;  // the run is over either way
    update_current_run(context->state, std::nullopt);
  }
  done.send(outcome.ok());
}

boost::asio::awaitable<void> nack_rejected_assign(state::OutboundSender sender, util::Uuid run_id,
                                                  std::string detail) {
  cloud::ClientMsg::RunFailed failed;
  failed.run_id = run_id;
  failed.reason = cloud::FailureReason::AssignRejectedBusy;
  failed.detail = std::move(detail);
  failed.ended_at = utc_now();
  Status sent = co_await runner_out_send(std::move(sender), cloud::ClientMsg(std::move(failed)));
  if (!sent.ok()) {
    log::warn(kTasksTarget, fmt::format("failed to NACK rejected assign: {}", sent.error().full()),
              {{"run_id", run_id.to_string()}, {"type", "run_failed"}});
  }
}

boost::asio::awaitable<void> acknowledge_cancel(state::OutboundSender sender, util::Uuid run_id) {
  cloud::ClientMsg::RunCancelled cancelled;
  cancelled.run_id = run_id;
  cancelled.cancelled_at = utc_now();
  // The user who pressed cancel waits on this answer, so it is the run's
  // ending here: kept until the cloud has it (or says its last word against
  // it), sent again after each session open, also by the next daemon.
  Status sent = co_await state::runner_out_send_ending(sender, {},
                                                       cloud::ClientMsg(std::move(cancelled)));
  // A link paused on request holds it without a fault, as it holds any post.
  const bool held = sender.hold && sender.hold->paused();
  if (!sent.ok() && !held) {
    log::warn(kTasksTarget, "failed to acknowledge cancel for a run with no active process",
              {{"run_id", run_id.to_string()},
               {"type", "run_cancelled"},
               {"error", sent.error().full()}});
  }
}

boost::asio::awaitable<void> report_run_queued(state::OutboundSender sender, util::Uuid run_id,
                                               async::Receiver<std::uint32_t> positions) {
  while (std::optional<std::uint32_t> position = co_await positions.recv()) {
    cloud::ClientMsg::RunQueued queued;
    queued.run_id = run_id;
    queued.queue_position = *position;
    Status sent = co_await runner_out_send(sender, cloud::ClientMsg(std::move(queued)));
    if (!sent.ok()) {
      log::warn(
          kTasksTarget, "failed to send run_queued",
          {{"run_id", run_id.to_string()}, {"type", "run_queued"}, {"error", sent.error().full()}});
    }
  }
}

std::chrono::seconds refresh_window(std::chrono::seconds lifetime) {
  return std::min(kRefreshWindow, lifetime / 2);
}

std::chrono::seconds scheduled_refresh_wait(std::optional<cloud::TokenLife> life,
                                            async::TimePoint now) {
  if (!life) return kRefreshProbe;
  const async::TimePoint due = life->good_until - refresh_window(life->lifetime);
  if (due <= now) return std::chrono::seconds(0);
  return std::chrono::ceil<std::chrono::seconds>(due - now);
}

boost::asio::awaitable<void> scheduled_refresh(std::shared_ptr<cloud::RunnerTransport> transport,
                                               async::Notify stop) {
  // Listening once, up front, so a stop that comes during a refresh still ends
  // the task at its next wait.
  const async::NotifyListener stopped = stop.listen();
  const std::string runner = transport->runner_id.to_string();
  // The token's life is judged on the monotonic clock from what the cloud
  // said at receipt (cloud::AccessToken), so a wrong local clock cannot make
  // a fresh token look due. Whatever a token looks like, scheduled refreshes
  // stay at least the floor apart; a failure waits its back-off.
  std::optional<async::TimePoint> last_refresh;
  std::chrono::seconds failure_backoff{0};
  for (;;) {
    const std::optional<cloud::TokenLife> life = co_await cloud::access_token_life(transport);
    const async::TimePoint now = async::now();
    async::TimePoint next = now + scheduled_refresh_wait(life, now);
    if (last_refresh) next = std::max(next, *last_refresh + kRefreshFloor);
    next = std::max(next, now + failure_backoff);
    auto woke = co_await async::select_biased(async::notified(stopped), async::until(next));
    if (woke.index() == 0) co_return;
    // The token may have changed while we slept (a session open, a refresh on
    // demand), or there may still be none: plan again instead of refreshing a
    // token that is fresh.
    const std::optional<cloud::TokenLife> current = co_await cloud::access_token_life(transport);
    if (!current || current != life) {
      failure_backoff = std::chrono::seconds(0);
      continue;
    }
    if (scheduled_refresh_wait(current, async::now()).count() > 0) continue;
    last_refresh = async::now();
    auto refreshed = co_await cloud::refresh_access_token_single_flight(transport);
    if (refreshed.ok()) {
      const std::optional<cloud::TokenLife> fresh = co_await cloud::access_token_life(transport);
      const std::chrono::seconds left = fresh ? fresh->lifetime : std::chrono::seconds(0);
      failure_backoff = std::chrono::seconds(0);
      log::info(kTasksTarget, "access token refreshed on schedule",
                {{"runner_id", runner}, {"expires_in_secs", std::to_string(left.count())}});
      continue;
    }
    log::error(kTasksTarget,
               fmt::format("scheduled refresh failed: {}", refreshed.error().to_string()),
               {{"runner_id", runner}});
    failure_backoff = failure_backoff.count() == 0
                          ? std::chrono::seconds(1)
                          : std::min(failure_backoff * 2, kRefreshFailureBackoffCap);
  }
}

}  // namespace korvel::daemon
