/*
 * Works through the pool's waiting lease requests in order, trying to get a desk for each and
 * answering through the waiter's reply. A request that cannot be met yet goes back to its old
 * place, and after a transient failure a timer wakes the owner again. The waiter list and the
 * unhealthy reason live in PoolState, which these functions change without a lock.
 */
#include "workspace/queue.h"

#include <vector>

#include "util/async/clock.h"
#include "util/async/runtime.h"
#include "util/log.h"
#include "workspace/desk_acquire.h"

namespace korvel::workspace {
namespace {

namespace log = util::log;

// Needs unhealthy_reason to be set, as it is dereferenced unchecked.
void fail_unhealthy(PoolState& state, Waiter& w) {
  w.reply.send(LeaseResult(PoolError::unhealthy(state.name(), *state.unhealthy_reason)));
}

// Holds its own sender and no reference to PoolState, since it runs detached from the caller. The
// clock is a plain pointer and must outlive the wait.
async::awaitable<void> retry_timer(PoolSender pool, async::Clock* clock,
                                   std::chrono::seconds delay) {
  co_await async::sleep_for(delay, *clock);
  pool.send(PoolRequest{RetryMsg{}});
}

}  // namespace

void notify_queue_positions(PoolState& state) {
  std::uint32_t position = 0;
  for (auto& w : state.waiters) {
    ++position;
    if (!w.request.positions) continue;
    if (w.notified && w.last_position == position) continue;
    // The position is recorded after a successful send, so a failed one is tried again at the next
    // call.
    if (w.request.positions->send(position)) {
      w.notified = true;
      w.last_position = position;
    }
  }
}

void schedule_retry(PoolState& state) { schedule_retry_in(state, kRetryDelay); }

void schedule_retry_in(PoolState& state, std::chrono::seconds delay) {
  async::spawn(state.executor, retry_timer(state.self, state.clock, delay));
}

void mark_unhealthy(PoolState& state, std::string reason) {
  log::error(kPoolLogTarget, "work dir marked unhealthy",
             {{"workdir", state.name()}, {"reason", reason}});
  // Set before the loop, because fail_unhealthy reads it for each waiter.
  state.unhealthy_reason = std::move(reason);
  while (!state.waiters.empty()) {
    Waiter w = std::move(state.waiters.front());
    state.waiters.pop_front();
    fail_unhealthy(state, w);
  }
}

async::awaitable<void> serve_waiters(PoolState& state) {
  std::vector<Waiter> deferred;
  while (!state.waiters.empty()) {
    Waiter w = std::move(state.waiters.front());
    state.waiters.pop_front();
    // Dropped before a desk is sought for a requester that no longer listens.
    if (!w.reply.receiver_alive()) continue;
    if (state.exhausted()) {
      // Back to the front, so it keeps its turn.
      state.waiters.push_front(std::move(w));
      break;
    }
    AcquireOutcome outcome = co_await acquire_desk(std::move(w.request), state);
    if (auto* granted = std::get_if<AcquireGranted>(&outcome)) {
      // A requester gone meanwhile drops the lease, which returns the desk.
      w.reply.send(LeaseResult(std::move(granted->lease)));
    } else if (auto* refused = std::get_if<AcquireUnhealthy>(&outcome)) {
      w.reply.send(LeaseResult(PoolError::unhealthy(refused->workdir, refused->reason)));
    } else if (auto* failed = std::get_if<AcquireFailed>(&outcome)) {
      w.reply.send(LeaseResult(PoolError::branch_refused(std::move(failed->message))));
    } else {
      auto& q = std::get<AcquireQueued>(outcome);
      // The request was moved into acquire_desk; the queued outcome hands it back for the next
      // try.
      w.request = std::move(q.request);
      // Waiting for another reason uses up no attempt and starts no timer.
      if (q.reason != AcquireQueued::Reason::Transient) {
        deferred.push_back(std::move(w));
      } else if (++w.attempts >= kMaxCheckoutAttempts) {
        w.reply.send(LeaseResult(PoolError::checkout_failed(std::move(q.message))));
      } else {
        deferred.push_back(std::move(w));
        schedule_retry(state);
      }
    }
  }
  // Deferred waiters were out of the queue, so mark_unhealthy could not reach them and they are
  // failed here.
  if (!state.healthy()) {
    for (auto& w : deferred) fail_unhealthy(state, w);
    co_return;
  }
  // Pushed in reverse to keep the order: with A and B deferred and C still queued, B goes in
  // front, then A, giving A, B, C.
  for (auto it = deferred.rbegin(); it != deferred.rend(); ++it) {
    state.waiters.push_front(std::move(*it));
  }
  notify_queue_positions(state);
}

}  // namespace korvel::workspace
