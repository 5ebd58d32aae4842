// join_all: run a dynamic number of operations concurrently inside the calling
// task (on its strand, no new tracked task) and wait for all of them.
//
//   std::vector<awaitable<void>> drains;
//   for (auto& r : runners) drains.push_back(drain_in_flight_run(r));
//   if (!co_await async::with_timeout(async::join_all(std::move(drains)), 5s)) ...
//
// Cancelling the caller (a timeout around it, for example) cancels every
// operation still running and waits for them to end. An exception from an
// operation is rethrown once all have ended (the first one, in list order).
#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <type_traits>
#include <vector>

#include "util/async/select.h"

namespace korvel::async {

template <typename T>
using JoinResult = std::conditional_t<std::is_void_v<T>, void, std::vector<T>>;

template <typename T>
awaitable<JoinResult<T>> join_all(std::vector<awaitable<T>> ops) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<std::unique_ptr<TaskBranch<T>>> children;
  children.reserve(ops.size());
  for (auto& op : ops) {
    children.push_back(std::make_unique<TaskBranch<T>>(std::move(op)));
    children.back()->start(ex);
  }
  std::exception_ptr error;
  try {
    for (auto& child : children) {
      while (!child->done()) {
        auto w = Waker::make();
        auto reg = child->arm(w, ex);
        co_await w->wait();
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  {
    bool previous = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    for (auto& child : children) co_await child->finish();
    co_await boost::asio::this_coro::throw_if_cancelled(previous);
  }
  if (error) std::rethrow_exception(error);
  std::vector<typename TaskBranch<T>::value_type> values;
  for (auto& child : children) {
    try {
      auto v = child->poll();
      if (!v) throw boost::system::system_error(boost::asio::error::operation_aborted, "join_all");
      values.push_back(std::move(*v));
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) co_return values;
}

}  // namespace korvel::async
