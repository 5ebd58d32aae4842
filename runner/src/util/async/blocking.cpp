#include "util/async/blocking.h"

#include <algorithm>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>

#include "util/async/runtime_home.h"

namespace korvel::async {

namespace asio = boost::asio;

namespace {

// The blocking pool of one runtime (of its own context); joined when that
// context shuts down.
class BlockingPool : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit BlockingPool(asio::execution_context& ctx)
      : asio::execution_context::service(ctx),
        size_(std::max(4u, std::thread::hardware_concurrency())),
        pool_(size_) {}

  void post(std::function<void()> job) { asio::post(pool_, std::move(job)); }
  std::size_t size() const { return size_; }

 private:
  void shutdown() override {
    // Jobs already running finish; queued ones are dropped with the pool.
    pool_.stop();
    pool_.join();
  }

  std::size_t size_;
  asio::thread_pool pool_;
};

BlockingPool& pool_of(const executor& ex) {
  return asio::use_service<BlockingPool>(
      detail::home_context(asio::query(ex, asio::execution::context)));
}

}  // namespace

namespace detail {
void post_blocking(const executor& ex, std::function<void()> job) {
  pool_of(ex).post(std::move(job));
}
}  // namespace detail

std::size_t blocking_pool_size(const executor& ex) { return pool_of(ex).size(); }

}  // namespace korvel::async
