// Test helper: runs a coroutine to completion on a thread pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <future>
#include <memory>
#include <optional>

namespace korvel::platform::testing {

// Several threads, so that tests exercise the multi-threaded runtime's races.
class CoroRunner {
 public:
  explicit CoroRunner(int threads = 4) : pool_(threads) {}
  ~CoroRunner() { pool_.join(); }

  boost::asio::any_io_executor executor() { return pool_.get_executor(); }

  template <typename T>
  std::future<T> spawn(boost::asio::awaitable<T> coro) {
    // co_spawn needs a default-constructible result (Result<T> is not), so the
    // coroutine runs inside one that yields an optional.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(pool_, as_optional(std::move(coro)),
                          [promise](std::exception_ptr e, std::optional<T> value) {
                            if (e) {
                              promise->set_exception(e);
                            } else {
                              promise->set_value(std::move(*value));
                            }
                          });
    return future;
  }

  template <typename T>
  T run(boost::asio::awaitable<T> coro) {
    return spawn(std::move(coro)).get();
  }

 private:
  template <typename T>
  static boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> coro) {
    co_return co_await std::move(coro);
  }

  boost::asio::thread_pool pool_;
};

}  // namespace korvel::platform::testing
