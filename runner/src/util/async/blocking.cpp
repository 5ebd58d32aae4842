#include "util/async/blocking.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/execution_context.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "util/async/blocking_pool.h"
#include "util/async/runtime.h"
#include "util/async/runtime_home.h"

namespace korvel::async {

namespace asio = boost::asio;

namespace {

std::atomic<std::chrono::milliseconds::rep> g_idle_linger_ms{2000};

// The blocking pool of one runtime (of its own context); joined when that
// context shuts down. A daemon's blocking work comes in bursts (a runner's
// start, a config write) between long idle stretches, so threads are started
// as jobs arrive, up to the limit, and each ends once it has waited the
// linger without a job: an idle runtime keeps none.
class BlockingPool : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit BlockingPool(asio::execution_context& ctx)
      : asio::execution_context::service(ctx),
        limit_(std::max(4u, std::thread::hardware_concurrency())) {}
  ~BlockingPool() override { stop_and_join(); }

  void post(std::function<void()> job) {
    std::lock_guard lock(m_);
    if (stopped_) return;  // the runtime is going away: dropped, as queued jobs are
    reap();
    queue_.push_back(std::move(job));
    // Every idle thread may already be claimed by a job queued before this one.
    if (queue_.size() > idle_ && threads_.size() < limit_) {
      try {
        std::thread t([this] { work(); });
        const std::thread::id tid = t.get_id();
        threads_.emplace(tid, std::move(t));
      } catch (const std::system_error&) {
        // The threads there are take it in turn; with none, nothing would.
        if (threads_.empty()) {
          queue_.pop_back();
          throw;
        }
      }
    }
    wake_.notify_one();
  }

  std::size_t threads() {
    std::lock_guard lock(m_);
    reap();
    return threads_.size();
  }

  detail::BlockingThreads census() {
    std::lock_guard lock(m_);
    return {threads_.size() - exited_.size(), exited_.size()};
  }

 private:
  void shutdown() override { stop_and_join(); }

  void stop_and_join() {
    std::deque<std::function<void()>> dropped;
    std::map<std::thread::id, std::thread> threads;
    {
      std::lock_guard lock(m_);
      stopped_ = true;
      dropped.swap(queue_);
      threads.swap(threads_);
      exited_.clear();
    }
    wake_.notify_all();
    // Jobs already running finish; queued ones are dropped with the pool.
    for (auto& [tid, t] : threads) t.join();
  }

  void work() {
    std::unique_lock lock(m_);
    for (;;) {
      ++idle_;
      const bool woken = wake_.wait_for(lock, std::chrono::milliseconds(g_idle_linger_ms.load()),
                                        [this] { return stopped_ || !queue_.empty(); });
      --idle_;
      if (stopped_ || !woken) break;
      std::function<void()> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // spawn_blocking hands its caller every exception; this is a fault.
        detail::report_task_exception(std::current_exception());
      }
      job = nullptr;  // what it captured goes before the next wait
      lock.lock();
    }
    // An ended thread keeps its stack until it is joined. The thread that
    // ends next joins those that ended before it (as do the next post() and
    // threads() call, and the shutdown), so an idle pool keeps one at most,
    // not every thread of the last burst.
    if (!stopped_) {
      reap();
      exited_.push_back(std::this_thread::get_id());
    }
  }

  // Joins the threads that have ended. Called with m_ held: an ended thread
  // needs the lock no more.
  void reap() {
    for (const std::thread::id& tid : exited_) {
      auto it = threads_.find(tid);
      if (it == threads_.end()) continue;
      it->second.join();
      threads_.erase(it);
    }
    exited_.clear();
  }

  const std::size_t limit_;
  std::mutex m_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;          // guarded by m_
  std::map<std::thread::id, std::thread> threads_;  // guarded by m_
  std::vector<std::thread::id> exited_;             // guarded by m_
  std::size_t idle_ = 0;                            // guarded by m_: threads waiting
  bool stopped_ = false;                            // guarded by m_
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
void set_blocking_idle_linger(std::chrono::milliseconds linger) {
  g_idle_linger_ms.store(linger.count());
}
}  // namespace detail

std::size_t blocking_pool_size(const executor& ex) { return pool_of(ex).threads(); }

namespace detail {
BlockingThreads blocking_threads(const executor& ex) { return pool_of(ex).census(); }
}  // namespace detail

}  // namespace korvel::async
