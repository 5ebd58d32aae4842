// Time limits on arbitrary awaitables, through the injectable clock.
//
//   auto r = co_await async::with_timeout(runner_out_send(tx, msg), 2s);
//   if (!r) log_warn("drain send timed out at 2s");
//
// The operation runs as a child of the caller on the caller's strand. When the
// limit passes first, the child is cancelled and awaited (so nothing it references
// is left in use); a result the child produced anyway still wins, so a completed
// operation is never reported as timed out. An exception from the operation is
// rethrown. Cancelling the caller cancels the operation too.
#pragma once

#include <optional>
#include <type_traits>

#include "util/async/cancellation_token.h"
#include "util/async/clock.h"
#include "util/async/select.h"

namespace korvel::async {

template <typename T>
using TimedResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

// The operation's result, or empty when `deadline` passed first (for
// awaitable<void>: true when it completed).
template <typename T>
awaitable<TimedResult<T>> with_deadline(awaitable<T> op, TimePoint deadline,
                                        Clock& clock = current_clock());

template <typename T>
awaitable<TimedResult<T>> with_timeout(awaitable<T> op, Duration limit,
                                       Clock& clock = current_clock()) {
  return with_deadline(std::move(op), clock.now() + limit, clock);
}

// The operation's result, or empty when `token` was cancelled first.
template <typename T>
awaitable<TimedResult<T>> until_cancelled(awaitable<T> op, CancellationToken token);

namespace detail {
// Runs `op` until it completes or `stop` fires; see with_deadline.
template <typename T, typename Stop>
awaitable<TimedResult<T>> run_until(awaitable<T> op, Stop stop) {
  auto ex = co_await boost::asio::this_coro::executor;
  TaskBranch<T> child(std::move(op));
  child.start(ex);
  std::optional<typename TaskBranch<T>::value_type> value;
  std::exception_ptr error;
  try {
    for (;;) {
      value = child.poll();
      if (value || stop.poll()) break;
      auto w = Waker::make();
      auto r1 = child.arm(w, ex);
      auto r2 = stop.arm(w, ex);
      co_await w->wait();
    }
  } catch (...) {
    error = std::current_exception();
  }
  {
    // The child must be gone before its branch is; this runs in a cancelled task
    // too.
    bool previous = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    co_await child.finish();
    co_await boost::asio::this_coro::throw_if_cancelled(previous);
  }
  if (!value && !error) {
    // Completed while being cancelled: its result still counts.
    try {
      value = child.poll();
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
  if constexpr (std::is_void_v<T>) {
    co_return value.has_value();
  } else {
    co_return std::move(value);
  }
}
}  // namespace detail

template <typename T>
awaitable<TimedResult<T>> with_deadline(awaitable<T> op, TimePoint deadline, Clock& clock) {
  return detail::run_until(std::move(op), DeadlineBranch(deadline, clock));
}

template <typename T>
awaitable<TimedResult<T>> until_cancelled(awaitable<T> op, CancellationToken token) {
  return detail::run_until(std::move(op), CancelledBranch(std::move(token)));
}

}  // namespace korvel::async
