#include "workspace/owner.h"

#include <algorithm>

#include "util/log.h"
#include "workspace/chat_hold.h"
#include "workspace/desk_acquire.h"
#include "workspace/desk_return.h"
#include "workspace/pending_put_back.h"
#include "workspace/queue.h"

namespace korvel::workspace {
namespace {

namespace log = util::log;

async::awaitable<void> handle_lease(PoolState& state, LeaseMsg msg) {
  AcquireOutcome outcome = co_await acquire_desk(std::move(msg.request), state);
  if (auto* granted = std::get_if<AcquireGranted>(&outcome)) {
    // A requester gone meanwhile drops the lease, which returns the desk.
    msg.reply.send(LeaseResult(std::move(granted->lease)));
    co_return;
  }
  if (auto* refused = std::get_if<AcquireUnhealthy>(&outcome)) {
    msg.reply.send(LeaseResult(PoolError::unhealthy(refused->workdir, refused->reason)));
    co_return;
  }
  if (auto* failed = std::get_if<AcquireFailed>(&outcome)) {
    msg.reply.send(LeaseResult(PoolError::branch_refused(std::move(failed->message))));
    co_return;
  }
  auto& q = std::get<AcquireQueued>(outcome);
  bool transient = q.reason == AcquireQueued::Reason::Transient;
  if (transient) schedule_retry(state);
  Waiter w;
  w.request = std::move(q.request);
  w.reply = std::move(msg.reply);
  w.attempts = transient ? 1 : 0;
  state.waiters.push_back(std::move(w));
  notify_queue_positions(state);
}

void handle_cancel(PoolState& state, const util::Uuid& holder) {
  auto it = std::find_if(state.waiters.begin(), state.waiters.end(),
                         [&holder](const Waiter& w) { return w.request.holder_id == holder; });
  if (it == state.waiters.end()) return;
  Waiter w = std::move(*it);
  state.waiters.erase(it);
  w.reply.send(LeaseResult(PoolError::cancelled()));
  notify_queue_positions(state);
}

async::awaitable<void> handle_clear_unhealthy(PoolState& state) {
  if (state.healthy()) co_return;
  log::info(kPoolLogTarget, "clearing unhealthy state", {{"workdir", state.name()}});
  state.unhealthy_reason.reset();
  state.unhealthy_retry_at.reset();
  state.unhealthy_backoff = std::chrono::seconds{0};
  co_await serve_waiters(state);
}

}  // namespace

async::awaitable<void> run_pool_owner(PoolState state, async::Receiver<PoolRequest> requests) {
  publish_snapshot(state);
  while (auto request = co_await requests.recv()) {
    auto& msg = request->msg;
    if (auto* lease = std::get_if<LeaseMsg>(&msg)) {
      co_await handle_lease(state, std::move(*lease));
    } else if (auto* ret = std::get_if<ReturnMsg>(&msg)) {
      co_await recycle_desk(state, ret->desk_id, ret->holder_id, ret->salvage);
    } else if (auto* cancel = std::get_if<CancelMsg>(&msg)) {
      handle_cancel(state, cancel->holder_id);
    } else if (auto* snapshot = std::get_if<SnapshotMsg>(&msg)) {
      snapshot->reply.send(build_pool_snapshot(state));
    } else if (std::holds_alternative<RetryMsg>(msg)) {
      co_await retry_pending_put_back(state, true);
      co_await serve_waiters(state);
    } else if (std::holds_alternative<ClearUnhealthyMsg>(msg)) {
      co_await handle_clear_unhealthy(state);
    } else if (auto* put_back = std::get_if<PutBackMsg>(&msg)) {
      put_back->reply.send(
          co_await try_put_back_shared_config(state, put_back->holder_id, put_back->holder_kind));
    } else if (auto* hold = std::get_if<ChatHoldMsg>(&msg)) {
      note_chat_hold(state, hold->session_id);
    } else if (auto* release = std::get_if<ReleaseChatHoldMsg>(&msg)) {
      release->reply.send(co_await release_chat_hold(state, release->session_id));
    }
    publish_snapshot(state);
  }
}

}  // namespace korvel::workspace
