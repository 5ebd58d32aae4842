// Template bodies of select.h (included at its end).
#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace korvel::async {

template <typename Rx, typename V>
std::optional<V> RecvBranch<Rx, V>::poll() {
  // Receivers answer in two shapes, told apart by the type of r: broadcast returns the optional
  // that poll() needs, the others a status with a value.
  auto r = rx_->try_recv();
  if constexpr (std::is_same_v<decltype(r), std::optional<V>>) {
    return r;  // broadcast: already "nothing yet" or a result
  } else {
    if (r.status == RecvStatus::ok) return std::optional<V>(std::in_place, std::move(r.value));
    // Closed is a ready result: an outer optional holding an empty V. Without std::in_place the
    // outer optional would be empty, which means "not ready", and the select would go on waiting.
    if (r.status == RecvStatus::closed) return std::optional<V>(std::in_place, std::nullopt);
    return std::nullopt;
  }
}

template <typename T>
void TaskBranch<T>::start(const executor& ex) {
  if (started_) return;
  started_ = true;
  // State and operation are parameters, not captures: the coroutine frame keeps its parameters,
  // while this lambda object dies when start() returns.
  auto body = [](std::shared_ptr<State> state, awaitable<T> op) -> awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      std::lock_guard lock(state->m);
      state->value.emplace();
    } else {
      auto v = co_await std::move(op);
      // Locked after the await, so the mutex is not held while the child is suspended.
      std::lock_guard lock(state->m);
      state->value.emplace(std::move(v));
    }
  };
  auto state = state_;
  boost::asio::co_spawn(
      ex, body(state, std::move(*op_)),
      boost::asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
        std::lock_guard lock(state->m);
        // A stored value outranks an exception. An abort is not kept as an error, so a child that
        // finish() cancelled does not make a later poll() throw.
        if (e && !state->value) {
          try {
            std::rethrow_exception(e);
          } catch (const boost::system::system_error& se) {
            if (se.code() != boost::asio::error::operation_aborted) state->error = e;
          } catch (...) {
            state->error = e;
          }
        }
        // Set after the value or error and under the same lock, so whoever sees done also sees the
        // outcome.
        state->done = true;
        state->waiters.wake_all();
      }));
  op_.reset();
}

template <typename T>
auto TaskBranch<T>::poll() -> std::optional<value_type> {
  std::lock_guard lock(state_->m);
  if (state_->error) std::rethrow_exception(std::exchange(state_->error, nullptr));
  if (!state_->value) return std::nullopt;
  std::optional<value_type> v = std::move(state_->value);
  // Moving from an optional leaves it engaged; without the reset a second poll() would return a
  // moved-from value.
  state_->value.reset();
  return v;
}

template <typename T>
Registration TaskBranch<T>::arm(const std::shared_ptr<Waker>& w, const executor&) {
  auto s = state_;
  return s->waiters.arm(s->m, w, [s] { return s->done; });
}

template <typename T>
awaitable<void> TaskBranch<T>::finish() {
  // Reached when an earlier branch threw in start(): the select still finishes every branch.
  if (!started_) co_return;
  {
    // The lock ends before emit(), which runs cancellation handlers inline, as the child's
    // completion handler locks m too.
    std::lock_guard lock(state_->m);
    if (state_->done) co_return;
  }
  // Emitted on this strand, which is the child's strand too.
  state_->signal.emit(boost::asio::cancellation_type::terminal);
  auto s = state_;
  auto ready = [s] { return s->done; };
  co_await detail::wait_uncancellable(s->m, s->waiters, ready);
}

namespace detail {

std::size_t random_below(std::size_t n);

template <typename B>
concept HasStart = requires(B& b, const executor& ex) {
  b.start(ex);
};
template <typename B>
concept HasFinish = requires(B& b) {
  b.finish();
};

template <typename B>
void start_branch(B& b, const executor& ex) {
  if constexpr (HasStart<B>) b.start(ex);
}

template <typename B>
awaitable<void> finish_branch(B& b) {
  if constexpr (HasFinish<B>) co_await b.finish();
}

template <typename... B, std::size_t... I>
awaitable<void> finish_all(std::tuple<B...>& bs, std::index_sequence<I...>) {
  ((co_await finish_branch(std::get<I>(bs))), ...);
}

// Starts the branches, then repeats poll, arm and wait until one yields a value or something
// throws. Both outcomes pass through finish_all before the caller sees them.
template <bool Fair, typename... B>
awaitable<std::variant<typename B::value_type...>> select_impl(B... branches) {
  using Result = std::variant<typename B::value_type...>;
  constexpr std::size_t N = sizeof...(B);
  constexpr bool any_finish = (HasFinish<B> || ...);
  auto ex = co_await boost::asio::this_coro::executor;
  std::tuple<B...> bs(std::move(branches)...);
  std::optional<Result> result;
  std::exception_ptr error;

  // Placed by index, not type, because several branches may share a value type such as Fired.
  auto poll_one = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
    if (auto v = std::get<I>(bs).poll()) result.emplace(std::in_place_index<I>, std::move(*v));
  };
  auto poll_at = [&]<std::size_t... I>(std::size_t i, std::index_sequence<I...>) {
    ((I == i ? poll_one(std::integral_constant<std::size_t, I>{}) : void()), ...);
  };

  try {
    std::apply([&](auto&... b) { (start_branch(b, ex), ...); }, bs);
    for (;;) {
      std::array<std::size_t, N> order;
      for (std::size_t i = 0; i < N; ++i) order[i] = i;
      if constexpr (Fair) {
        // Fisher-Yates shuffle: for N = 3, slot 2 swaps with one of 0..2, then slot 1 with one of
        // 0..1.
        for (std::size_t i = N; i > 1; --i) std::swap(order[i - 1], order[random_below(i)]);
      }
      for (std::size_t i : order) {
        poll_at(i, std::index_sequence_for<B...>{});
        // Stopping here keeps later branches unpolled, so their items stay where they are.
        if (result) break;
      }
      if (result) break;
      auto w = Waker::make();
      {
        // The inner block drops the registrations before the next round of polls.
        std::array<Registration, N> regs;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
          ((regs[I] = std::get<I>(bs).arm(w, ex)), ...);
        }
        (std::index_sequence_for<B...>{});
        co_await w->wait();
      }
      // Cancelled while the wake was on its way: take nothing.
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted, "select");
      }
    }
  } catch (...) {
    // Kept for later, since co_await is not allowed inside a handler and the children must end
    // first.
    error = std::current_exception();
  }
  if constexpr (any_finish) {
    // Children must be gone before the branches are; this must run even in a
    // cancelled task.
    bool previous = co_await boost::asio::this_coro::throw_if_cancelled();
    // Otherwise the next co_await in a cancelled task would throw and skip finish_all.
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    co_await finish_all(bs, std::index_sequence_for<B...>{});
    co_await boost::asio::this_coro::throw_if_cancelled(previous);
  }
  if (error) std::rethrow_exception(error);
  co_return std::move(*result);
}

}  // namespace detail
}  // namespace korvel::async
