// spawn_blocking: run a blocking function (file I/O, a synchronous library call)
// on the runtime's blocking thread pool and await its result, so that worker
// threads of the io_context are never blocked.
//
//   auto read = [path] { return read_file(path); };
//   auto text = co_await async::spawn_blocking(read);
//
// (The lambda is named first: g++ 12 destroys a capturing lambda written inside a
// co_await expression twice; see async.h.)
//
// The function runs to completion even when the awaiting task is cancelled (the
// result is then dropped), so keep it bounded. The pool's threads start as jobs
// arrive and end when idle; the runtime joins them as it shuts down. An exception
// from the function is rethrown to the awaiting task (return Result values instead).
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "util/async/notify.h"
#include "util/async/waker.h"

namespace korvel::async {

namespace detail {
// Queues `job` on the blocking pool of `ex`'s execution context.
void post_blocking(const executor& ex, std::function<void()> job);
}  // namespace detail

template <typename F>
auto spawn_blocking(F f) -> awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  struct Slot {
    std::mutex m;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    std::exception_ptr error;
    Event done;
  };
  auto slot = std::make_shared<Slot>();
  auto ex = co_await boost::asio::this_coro::executor;
  detail::post_blocking(ex, [slot, f = std::move(f)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        std::lock_guard lock(slot->m);
        slot->value = true;
      } else {
        R r = f();
        std::lock_guard lock(slot->m);
        slot->value.emplace(std::move(r));
      }
    } catch (...) {
      std::lock_guard lock(slot->m);
      slot->error = std::current_exception();
    }
    slot->done.set();
  });
  co_await slot->done.wait();
  std::lock_guard lock(slot->m);
  if (slot->error) std::rethrow_exception(slot->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*slot->value);
}

// Threads the blocking pool of `ex`'s runtime runs now.
std::size_t blocking_pool_size(const executor& ex);

}  // namespace korvel::async
