// The multi-threaded runtime, and tracked tasks.
//
// Runtime runs N worker threads (default: one per processor, at most four), each
// with an io_context of its own. Every task is a coroutine on its own strand, dealt
// round-robin over the workers, so different tasks run in parallel; a task's I/O
// objects best come from its own executor (those of another worker's context work,
// at the cost of a hop per wait). Every task started with spawn() (on any
// executor of a runtime's contexts) is tracked: shutdown() cancels all of them,
// waits a grace period, then stops the workers and drops what is outstanding.
//
//   int main() {
//     korvel::async::Runtime rt;
//     return rt.block_on(run_command());   // awaitable<int>
//   }
//
// Inside a task:  auto h = async::spawn(co_await asio::this_coro::executor, body());
//                 h.cancel();  co_await h.join();
//
// A task that ends with an exception other than cancellation has the exception's
// text written to standard error (errors are values; an exception escaping a task
// is a fault) and its join() yields nothing.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "util/async/notify.h"
#include "util/async/waker.h"

namespace korvel::async {

template <typename T>
class TaskHandle;

namespace detail {

// What a tracked task shares with its handles, its group and its runtime.
struct TaskControl : std::enable_shared_from_this<TaskControl> {
  explicit TaskControl(executor strand) : strand(std::move(strand)) {}
  boost::asio::cancellation_signal signal;  // touched only on the task's strand
  Event done;

  // Requests cancellation: emitted on the task's strand (posted), never inline.
  void cancel();
  // Called on the strand when the body starts; false when cancel() came first (the
  // body is then not run).
  bool on_start();
  // Called on the strand when the task ends.
  void on_finish(std::exception_ptr e);
  // Runs `f` when the task finishes (at once when it already has).
  void when_done(std::function<void()> f);
  // Forgets the strand (the runtime is going away).
  void detach_executor();

  std::mutex m;
  executor strand;                             // guarded by m; empty once finished
  bool cancel_requested = false;               // guarded by m
  bool started = false;                        // guarded by m
  bool finished = false;                       // guarded by m
  std::vector<std::function<void()>> on_done;  // guarded by m
};

// Per-io_context registry of live tasks (an execution_context service).
void track(const executor& ex, const std::shared_ptr<TaskControl>& t);
void untrack(const executor& ex, const std::shared_ptr<TaskControl>& t);
// True once the runtime behind `ex` has stopped running tasks for good.
bool closed(const executor& ex);

// A fresh strand on the io_context behind `ex` (never nested in `ex`'s own strand).
executor new_strand(const executor& ex);

// True for the exception a cancelled operation throws.
bool is_cancellation(std::exception_ptr e);
void report_task_exception(std::exception_ptr e);

}  // namespace detail

// Handle of a spawned task. Copyable; dropping every handle detaches the task (it
// stays tracked by its runtime). T is the body's result type.
template <typename T>
class TaskHandle;
namespace detail {
template <typename T>
TaskHandle<T> spawn_task(const executor& ex, awaitable<T> body,
                         const std::function<void(const std::shared_ptr<TaskControl>&)>& adopt);
}

template <typename T>
class TaskHandle {
 public:
  TaskHandle() = default;

  // Requests cancellation; does not wait. The body sees operation_aborted at its
  // current (or next) wait. Harmless after the task has finished.
  void cancel() const {
    if (control_) control_->cancel();
  }
  bool is_finished() const { return control_ && control_->done.is_set(); }
  bool valid() const { return control_ != nullptr; }

  // Waits for the task to finish. Yields its result, or nothing when it was
  // cancelled or failed (for T = void: true when it returned normally). Cancelling
  // the join does not cancel the task. Every join of a copyable result yields a
  // copy; a move-only result goes to the first join, later ones yield nothing.
  awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> join() const;

  struct Shared;

 private:
  template <typename U>
  friend TaskHandle<U> detail::spawn_task(
      const executor&, awaitable<U>,
      const std::function<void(const std::shared_ptr<detail::TaskControl>&)>&);
  std::shared_ptr<detail::TaskControl> control_;
  std::shared_ptr<Shared> shared_;
};

// Starts `body` as a tracked task on a fresh strand of `ex`'s io_context.
template <typename T>
TaskHandle<T> spawn(const executor& ex, awaitable<T> body);

// A set of tasks cancelled together (for example one runner's loops). Copyable
// handle; copies share the set. Tasks are also tracked by the runtime.
class TaskGroup {
 public:
  explicit TaskGroup(executor ex);

  template <typename T>
  TaskHandle<T> spawn(awaitable<T> body);

  // Requests cancellation of every task in the group; does not wait.
  void cancel_all() const;
  // Number of tasks of the group not yet finished.
  std::size_t size() const;
  // Waits until every task of the group has finished.
  awaitable<void> wait_idle() const;
  const executor& get_executor() const;

  struct State;

 private:
  void adopt(const std::shared_ptr<detail::TaskControl>& control) const;
  std::shared_ptr<State> state_;
};

class Runtime {
 public:
  // `threads` 0 means one per logical processor, at least 1 and at most 4.
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();  // shutdown() with no grace when still running
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context();  // the first worker's; a task may run on any
  executor get_executor();
  std::size_t thread_count() const { return threads_.size(); }

  // Spawns a tracked task (see spawn()).
  template <typename T>
  TaskHandle<T> spawn(awaitable<T> body) {
    return async::spawn(get_executor(), std::move(body));
  }

  // Runs `body` as a task and blocks the calling thread (which must not be a
  // worker) until it finishes; returns its result. An exception escaping the body
  // is rethrown here; if the runtime shuts down first, throws operation_aborted.
  template <typename T>
  T block_on(awaitable<T> body);

  // Tasks not yet finished.
  std::size_t task_count();

  // How long shutdown() waits, at most, for its workers to return and then for
  // its contexts to let go of what is still outstanding on them.
  static constexpr std::chrono::milliseconds kTeardownBound{5000};

  // Cancels every tracked task, waits up to `grace` (real time) for them to
  // finish, then stops the workers and drops whatever is still outstanding.
  // A worker that is still inside a handler after `teardown_bound`, or a
  // context that still waits for an operation of the system's after it (a
  // read on a handle another process holds open), is left as it is and logged
  // (WARN): the contexts are then not destroyed, since their threads may
  // still use them, and their memory stays with the process. Idempotent; the
  // runtime cannot be used afterwards.
  void shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(0),
                std::chrono::milliseconds teardown_bound = kTeardownBound);

  struct WorkerExits;

 private:
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<WorkerExits> exits_;  // shared with the workers, which may outlive us
  bool shut_down_ = false;
};

// ---------------------------------------------------------------------------
// Implementation.

template <typename T>
struct TaskHandle<T>::Shared {
  std::mutex m;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;  // guarded by m
};

template <typename T>
awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> TaskHandle<T>::join()
    const {
  // A coroutine over copies, so that joining through a temporary handle is fine.
  auto wait = [](std::shared_ptr<detail::TaskControl> control, std::shared_ptr<Shared> shared)
      -> awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> {
    if (!control) {
      if constexpr (std::is_void_v<T>)
        co_return false;
      else
        co_return std::nullopt;
    }
    co_await control->done.wait();
    std::lock_guard lock(shared->m);
    if constexpr (std::is_void_v<T>) {
      co_return shared->value.has_value();
    } else if constexpr (std::is_copy_constructible_v<T>) {
      co_return shared->value;
    } else {
      // A move-only result can be handed out once.
      co_return std::exchange(shared->value, std::nullopt);
    }
  };
  return wait(control_, shared_);
}

namespace detail {
template <typename T>
TaskHandle<T> spawn_task(const executor& ex, awaitable<T> body,
                         const std::function<void(const std::shared_ptr<TaskControl>&)>& adopt) {
  using Shared = typename TaskHandle<T>::Shared;
  TaskHandle<T> h;
  if (closed(ex)) {
    // The runtime is tearing down and would never start the task: it ends at
    // once with no result, and its body is destroyed unstarted when this returns.
    h.control_ = std::make_shared<TaskControl>(executor());
    h.shared_ = std::make_shared<Shared>();
    if (adopt) adopt(h.control_);
    h.control_->on_finish(nullptr);
    return h;
  }
  auto strand = new_strand(ex);
  h.control_ = std::make_shared<TaskControl>(strand);
  h.shared_ = std::make_shared<Shared>();
  track(strand, h.control_);
  if (adopt) adopt(h.control_);
  auto wrapper = [](std::shared_ptr<TaskControl> control, std::shared_ptr<Shared> shared,
                    awaitable<T> body) -> awaitable<void> {
    if (!control->on_start()) co_return;
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      std::lock_guard lock(shared->m);
      shared->value = true;
    } else {
      auto v = co_await std::move(body);
      std::lock_guard lock(shared->m);
      shared->value.emplace(std::move(v));
    }
  };
  auto control = h.control_;
  // Posted, so the new task never runs inline inside its spawner (co_spawn would
  // start it at once when called on a worker).
  boost::asio::post(
      strand, [control, strand, task = wrapper(control, h.shared_, std::move(body))]() mutable {
        boost::asio::co_spawn(strand, std::move(task),
                              boost::asio::bind_cancellation_slot(
                                  control->signal.slot(), [control](std::exception_ptr e) {
                                    control->on_finish(std::move(e));
                                  }));
      });
  return h;
}
}  // namespace detail

template <typename T>
TaskHandle<T> spawn(const executor& ex, awaitable<T> body) {
  return detail::spawn_task(ex, std::move(body), nullptr);
}

template <typename T>
TaskHandle<T> TaskGroup::spawn(awaitable<T> body) {
  return detail::spawn_task(get_executor(), std::move(body),
                            [this](const std::shared_ptr<detail::TaskControl>& c) { adopt(c); });
}

template <typename T>
T Runtime::block_on(awaitable<T> body) {
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  };
  auto w = std::make_shared<Wait>();
  auto runner = [](std::shared_ptr<Wait> w, awaitable<T> body) -> awaitable<void> {
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        std::lock_guard lock(w->m);
        w->value = true;
      } else {
        auto v = co_await std::move(body);
        std::lock_guard lock(w->m);
        w->value.emplace(std::move(v));
      }
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(w->m);
    w->error = error;
  };
  // The Wait record is completed from the task's finish (normal end, exception,
  // cancellation) or from its destruction at shutdown.
  struct Finisher {
    explicit Finisher(std::shared_ptr<Wait> w) : w(std::move(w)) {}
    Finisher(const Finisher&) = delete;
    Finisher& operator=(const Finisher&) = delete;
    std::shared_ptr<Wait> w;
    ~Finisher() {
      std::lock_guard lock(w->m);
      w->done = true;
      w->cv.notify_all();
    }
  };
  auto finisher = std::make_shared<Finisher>(w);
  auto guarded = [](std::shared_ptr<Finisher> /*kept for its destructor*/,
                    awaitable<void> inner) -> awaitable<void> { co_await std::move(inner); };
  async::spawn(get_executor(), guarded(std::move(finisher), runner(w, std::move(body))));
  std::unique_lock lock(w->m);
  w->cv.wait(lock, [&] { return w->done; });
  if (w->error) std::rethrow_exception(w->error);
  if (!w->value)
    throw boost::system::system_error(boost::asio::error::operation_aborted, "block_on");
  if constexpr (!std::is_void_v<T>) return std::move(*w->value);
}

}  // namespace korvel::async
