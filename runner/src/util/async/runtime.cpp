#include "util/async/runtime.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <memory>
#include <thread>
#include <unordered_set>

#include "util/async/context_shutdown.h"
#include "util/async/runtime_home.h"
#include "util/log.h"

namespace korvel::async {

namespace asio = boost::asio;

namespace detail {

namespace {

// Every live task of one execution context, so that shutdown can cancel them.
class TaskRegistry : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit TaskRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<TaskControl>& t) {
    std::lock_guard lock(m_);
    tasks_.insert(t);
  }
  // Once closed, nothing will run a new task: the workers are stopping or the
  // context is being destroyed.
  void close() { closed_.store(true); }
  bool closed() const { return closed_.load(); }
  void remove(const std::shared_ptr<TaskControl>& t) {
    std::shared_ptr<TaskControl> keep;  // released outside the lock
    std::lock_guard lock(m_);
    auto it = tasks_.find(t);
    if (it == tasks_.end()) return;
    keep = *it;
    tasks_.erase(it);
    cv_.notify_all();
  }
  std::size_t count() {
    std::lock_guard lock(m_);
    return tasks_.size();
  }
  void cancel_all() {
    std::vector<std::shared_ptr<TaskControl>> all;
    {
      std::lock_guard lock(m_);
      all.assign(tasks_.begin(), tasks_.end());
    }
    for (auto& t : all) t->cancel();
  }
  bool wait_empty(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return tasks_.empty(); });
  }

 private:
  void shutdown() override {
    close();
    std::unordered_set<std::shared_ptr<TaskControl>> all;
    {
      std::lock_guard lock(m_);
      all.swap(tasks_);
    }
    // Their strands die with the context; handles that outlive it must not keep them.
    for (auto& t : all) t->detach_executor();
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::unordered_set<std::shared_ptr<TaskControl>> tasks_;
  std::atomic<bool> closed_{false};
};

// One io_context per worker thread, each run by that thread alone: a wait that
// completes resumes its task on the thread that did the reactor wait, instead of
// handing the reactor to another worker (a wake-up and two context switches per
// completed wait on a shared context). New strands are dealt round-robin over
// the contexts, so tasks still run in parallel; objects of one context work
// with handlers of another (Asio posts across).
class Worker : public asio::io_context {
 public:
  // Each context has exactly one thread running it.
  Worker() : asio::io_context(1) {}
  using asio::io_context::destroy;
  using asio::io_context::shutdown;  // of execution_context: services only
};

// The contexts of one runtime, shared by all of them.
struct Workers {
  std::vector<Worker*> contexts;               // [0] is the runtime's own context()
  std::vector<std::unique_ptr<Worker>> owned;  // the others
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::atomic<std::size_t> next{0};

  asio::io_context& pick() {
    return *contexts[next.fetch_add(1, std::memory_order_relaxed) % contexts.size()];
  }
};

// Marks an execution context as one of a Runtime's io_contexts, so that a new
// strand can be made on a context itself whatever executor (a strand, with any
// properties) the caller holds.
class IoContextOf : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit IoContextOf(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  IoContextOf(asio::execution_context& ctx, std::shared_ptr<Workers> workers)
      : asio::execution_context::service(ctx), workers(std::move(workers)) {}
  std::shared_ptr<Workers> workers;

 private:
  void shutdown() override {}
};

Workers* workers_of(asio::execution_context& ctx) {
  if (!asio::has_service<IoContextOf>(ctx)) return nullptr;
  return asio::use_service<IoContextOf>(ctx).workers.get();
}

TaskRegistry& registry(const executor& ex) {
  return asio::use_service<TaskRegistry>(asio::query(ex, asio::execution::context));
}

}  // namespace

void TaskControl::cancel() {
  std::lock_guard lock(m);
  if (finished || cancel_requested) return;
  cancel_requested = true;
  if (!started || !strand) return;  // on_start() sees the flag
  asio::post(strand, [self = shared_from_this()] {
    {
      std::lock_guard lock(self->m);
      if (self->finished) return;
    }
    self->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskControl::on_start() {
  std::lock_guard lock(m);
  started = true;
  return !cancel_requested;
}

void TaskControl::on_finish(std::exception_ptr e) {
  if (e && !is_cancellation(e)) report_task_exception(e);
  std::vector<std::function<void()>> callbacks;
  executor ex;
  {
    std::lock_guard lock(m);
    finished = true;
    callbacks.swap(on_done);
    ex = std::move(strand);
    strand = executor();
  }
  // Group and registry bookkeeping first, so that a joiner woken by `done` sees
  // the task gone from its group.
  for (auto& f : callbacks) f();
  if (ex) untrack(ex, shared_from_this());
  done.set();
}

void TaskControl::when_done(std::function<void()> f) {
  {
    std::lock_guard lock(m);
    if (!finished) {
      on_done.push_back(std::move(f));
      return;
    }
  }
  f();
}

void TaskControl::detach_executor() {
  executor ex;  // destroyed outside the lock
  std::lock_guard lock(m);
  ex = std::move(strand);
  strand = executor();
}

void track(const executor& ex, const std::shared_ptr<TaskControl>& t) { registry(ex).add(t); }

void untrack(const executor& ex, const std::shared_ptr<TaskControl>& t) { registry(ex).remove(t); }

bool closed(const executor& ex) { return registry(ex).closed(); }

executor new_strand(const executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  if (Workers* w = workers_of(ctx)) return asio::make_strand(w->pick().get_executor());
  using IoEx = asio::io_context::executor_type;
  if (auto* io = ex.target<IoEx>()) return asio::make_strand(*io);
  if (auto* strand = ex.target<asio::strand<IoEx>>())
    return asio::make_strand(strand->get_inner_executor());
  return asio::make_strand(ex);
}

bool is_cancellation(std::exception_ptr e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

void report_task_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "korvel: a task ended with an exception: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "korvel: a task ended with an unknown exception\n");
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------

struct TaskGroup::State {
  explicit State(executor ex) : ex(std::move(ex)) {}
  executor ex;
  std::mutex m;
  std::unordered_set<std::shared_ptr<detail::TaskControl>> tasks;  // guarded by m
  WaitList idle_waiters;                                           // guarded by m
};

TaskGroup::TaskGroup(executor ex) : state_(std::make_shared<State>(std::move(ex))) {}

void TaskGroup::adopt(const std::shared_ptr<detail::TaskControl>& control) const {
  {
    std::lock_guard lock(state_->m);
    state_->tasks.insert(control);
  }
  control->when_done([weak = std::weak_ptr<State>(state_), raw = control.get()] {
    auto s = weak.lock();
    if (!s) return;
    std::shared_ptr<detail::TaskControl> keep;  // released outside the lock
    std::lock_guard lock(s->m);
    for (auto it = s->tasks.begin(); it != s->tasks.end(); ++it) {
      if (it->get() == raw) {
        keep = *it;
        s->tasks.erase(it);
        break;
      }
    }
    if (s->tasks.empty()) s->idle_waiters.wake_all();
  });
}

void TaskGroup::cancel_all() const {
  std::vector<std::shared_ptr<detail::TaskControl>> all;
  {
    std::lock_guard lock(state_->m);
    all.assign(state_->tasks.begin(), state_->tasks.end());
  }
  for (auto& t : all) t->cancel();
}

std::size_t TaskGroup::size() const {
  std::lock_guard lock(state_->m);
  return state_->tasks.size();
}

namespace {
awaitable<void> wait_group_idle(std::shared_ptr<TaskGroup::State> s) {
  auto ready = [s] { return s->tasks.empty(); };
  co_await detail::wait_until(s->m, s->idle_waiters, ready);
}
}  // namespace

awaitable<void> TaskGroup::wait_idle() const { return wait_group_idle(state_); }

const executor& TaskGroup::get_executor() const { return state_->ex; }

// ---------------------------------------------------------------------------

// Which workers have returned from their context's run(), so that shutdown
// can wait for them with a bound (a thread's join has none).
struct Runtime::WorkerExits {
  std::mutex m;
  std::condition_variable cv;
  std::vector<bool> ended;  // guarded by m
};

Runtime::Runtime(std::size_t threads) {
  // The programs mostly wait (on long polls, children, the terminal), and every
  // worker costs a thread, an io_context, a malloc arena and, for the HTTP
  // client, a curl multi handle of its own, which the daemon pays per runner as
  // its runners spread over the workers. The HTTP bench's rates on 8 workers
  // are no better than on 4.
  constexpr unsigned kDefaultMaxWorkers = 4;
  if (threads == 0) {
    threads = std::clamp(std::thread::hardware_concurrency(), 1u, kDefaultMaxWorkers);
  }
  auto workers = std::make_shared<detail::Workers>();
  auto primary = std::make_unique<detail::Worker>();
  workers->contexts.push_back(primary.get());
  for (std::size_t i = 1; i < threads; ++i) {
    workers->owned.push_back(std::make_unique<detail::Worker>());
    workers->contexts.push_back(workers->owned.back().get());
    workers->guards.emplace_back(workers->owned.back()->get_executor());
  }
  for (detail::Worker* c : workers->contexts) asio::make_service<detail::IoContextOf>(*c, workers);
  io_ = std::move(primary);
  work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      io_->get_executor());
  threads_.reserve(threads);
  exits_ = std::make_shared<WorkerExits>();
  exits_->ended.assign(workers->contexts.size(), false);
  for (std::size_t i = 0; i < workers->contexts.size(); ++i) {
    threads_.emplace_back([io = workers->contexts[i], exits = exits_, i] {
      for (;;) {
        try {
          io->run();
          break;
        } catch (...) {
          // A handler let an exception escape: report it and keep the worker.
          detail::report_task_exception(std::current_exception());
        }
      }
      std::lock_guard lock(exits->m);
      exits->ended[i] = true;
      exits->cv.notify_all();
    });
  }
}

namespace {

// The contexts a shutdown could not finish with: a thread left behind may
// still use them, so they live as long as the process (and stay reachable,
// which a leak checker takes for in use).
void keep_for_the_process(std::unique_ptr<detail::Worker> context) {
  static auto* kept = new std::vector<std::unique_ptr<detail::Worker>>;
  static std::mutex m;
  std::lock_guard lock(m);
  kept->push_back(std::move(context));
}

}  // namespace

Runtime::~Runtime() { shutdown(); }

asio::io_context& Runtime::context() { return *io_; }

executor Runtime::get_executor() { return io_->get_executor(); }

std::size_t Runtime::task_count() {
  if (shut_down_) return 0;
  std::size_t n = 0;
  for (detail::Worker* c : detail::workers_of(*io_)->contexts)
    n += detail::registry(c->get_executor()).count();
  return n;
}

void Runtime::shutdown(std::chrono::milliseconds grace, std::chrono::milliseconds teardown_bound) {
  if (shut_down_) return;
  shut_down_ = true;
  std::shared_ptr<detail::Workers> workers = asio::use_service<detail::IoContextOf>(*io_).workers;
  const std::vector<detail::Worker*> all = workers->contexts;
  auto tasks = [](detail::Worker* c) -> detail::TaskRegistry& {
    return detail::registry(c->get_executor());
  };
  // Each step's start is logged, so that a process that hangs on its way out
  // says which step it hangs in.
  constexpr std::string_view kTarget = "korvel::async::runtime";
  std::size_t live = 0;
  for (detail::Worker* c : all) live += tasks(c).count();
  util::log::debug(kTarget, "shutdown: cancelling tasks", {{"tasks", live}});
  for (detail::Worker* c : all) tasks(c).cancel_all();
  if (grace.count() > 0) {
    // A task unwinding on one context may still spawn on another: done only
    // when every registry is empty at once.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
      for (detail::Worker* c : all) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() > 0) tasks(c).wait_empty(left);
      }
      bool empty = true;
      for (detail::Worker* c : all) empty = empty && tasks(c).count() == 0;
      if (empty || std::chrono::steady_clock::now() >= deadline) break;
    }
  }
  // From here on no task runs again: one spawned now (a destructor's clean-up,
  // say, while the frames are destroyed) is dropped at once instead of being
  // queued on a context that will never run it.
  for (detail::Worker* c : all) tasks(c).close();
  work_.reset();
  workers->guards.clear();
  for (detail::Worker* c : all) c->stop();
  const auto teardown_end = std::chrono::steady_clock::now() + teardown_bound;
  util::log::debug(kTarget, "shutdown: joining the workers", {{"threads", threads_.size()}});
  std::vector<bool> returned;
  {
    std::unique_lock lock(exits_->m);
    exits_->cv.wait_until(lock, teardown_end, [&] {
      return std::find(exits_->ended.begin(), exits_->ended.end(), false) == exits_->ended.end();
    });
    returned = exits_->ended;
  }
  bool left_behind = false;
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    if (returned[i]) {
      threads_[i].join();
      continue;
    }
    left_behind = true;
    util::log::warn(kTarget,
                    "a worker of the runtime was still inside a handler at the bound of its "
                    "shutdown; it is left running and its context is not destroyed",
                    {{"worker", i}, {"bound_ms", teardown_bound.count()}});
    threads_[i].detach();
  }
  threads_.clear();
  // Destroying a context destroys every handler still queued or parked, and with
  // them the frames of the tasks that did not finish. A frame may hold objects
  // of another context, so every context's services are shut down (dropping
  // the handlers) before any of them is destroyed. The own context goes first:
  // its blocking pool is joined while the others still take what it posts.
  std::unique_ptr<detail::Worker> primary(static_cast<detail::Worker*>(io_.release()));
  std::vector<std::unique_ptr<detail::Worker>> others = std::move(workers->owned);
  workers.reset();
  std::vector<asio::io_context*> contexts{primary.get()};
  for (auto& c : others) contexts.push_back(c.get());
  // A worker left in a handler may still touch any context (a handler of one
  // reaches the objects of others): none is shut down or destroyed.
  auto keep_all = [&] {
    keep_for_the_process(std::move(primary));
    for (auto& c : others) keep_for_the_process(std::move(c));
  };
  if (left_behind) {
    keep_all();
    return;
  }
  util::log::debug(kTarget, "shutdown: shutting down the contexts",
                   {{"contexts", contexts.size()}});
  const std::vector<bool> shut = detail::shut_down_contexts(
      contexts, [](asio::io_context& c) { static_cast<detail::Worker&>(c).shutdown(); },
      teardown_end);
  bool all_shut = true;
  for (std::size_t i = 0; i < shut.size(); ++i) {
    if (shut[i]) continue;
    all_shut = false;
    util::log::warn(kTarget,
                    "a context of the runtime still waited for an operation of the system at the "
                    "bound of its shutdown (a read or wait on a handle that stays open); it and "
                    "the other contexts are left as they are",
                    {{"context", i}, {"bound_ms", teardown_bound.count()}});
  }
  if (!all_shut) {
    keep_all();
    return;
  }
  for (auto& c : others) c->destroy();
  others.clear();
  primary->destroy();
  primary.reset();
  util::log::debug(kTarget, "shutdown: done");
}

namespace detail {
asio::execution_context& home_context(asio::execution_context& ctx) {
  if (Workers* w = workers_of(ctx)) return *w->contexts.front();
  return ctx;
}

bool runs_on_one_thread(asio::execution_context& ctx) { return workers_of(ctx) != nullptr; }
}  // namespace detail

}  // namespace korvel::async
