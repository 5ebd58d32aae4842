// The untyped fair lock behind Mutex and RwLock: a FIFO queue of waiting tasks with
// direct hand-off (a releasing holder grants the lock to the oldest waiter, or to
// the run of readers at the head of the queue), so no waiter starves and a reader
// never overtakes a waiting writer.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include "util/async/waker.h"

namespace korvel::async::detail {

class LockCore {
 public:
  LockCore() = default;
  LockCore(const LockCore&) = delete;
  LockCore& operator=(const LockCore&) = delete;

  // Waits until granted. Cancellable: a cancelled acquire holds nothing (a grant
  // that raced with the cancellation is passed on).
  awaitable<void> acquire(bool exclusive);
  bool try_acquire(bool exclusive);
  void release(bool exclusive);

  bool is_locked() const;

  struct Waiter {
    std::shared_ptr<Waker> waker;
    bool exclusive = false;
    bool granted = false;
  };

 private:
  void grant_waiters_locked();  // under m_

  mutable std::mutex m_;
  std::size_t readers_ = 0;                   // guarded by m_
  bool writer_ = false;                       // guarded by m_
  std::list<std::shared_ptr<Waiter>> queue_;  // guarded by m_
};

}  // namespace korvel::async::detail
