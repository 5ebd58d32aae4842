#include "util/async/lock_core.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

namespace korvel::async::detail {

namespace {
bool can_take(bool exclusive, bool writer, std::size_t readers) {
  return exclusive ? (!writer && readers == 0) : !writer;
}
}  // namespace

bool LockCore::try_acquire(bool exclusive) {
  std::lock_guard lock(m_);
  // Waiters first: a newcomer never overtakes the queue.
  if (!queue_.empty() || !can_take(exclusive, writer_, readers_)) return false;
  if (exclusive)
    writer_ = true;
  else
    ++readers_;
  return true;
}

awaitable<void> LockCore::acquire(bool exclusive) {
  if (try_acquire(exclusive)) co_return;
  auto me = std::make_shared<Waiter>();
  me->waker = Waker::make();
  me->exclusive = exclusive;
  {
    std::lock_guard lock(m_);
    if (queue_.empty() && can_take(exclusive, writer_, readers_)) {
      if (exclusive)
        writer_ = true;
      else
        ++readers_;
      co_return;
    }
    queue_.push_back(me);
  }
  std::exception_ptr error;
  try {
    co_await me->waker->wait();
  } catch (...) {
    error = std::current_exception();
  }
  std::lock_guard lock(m_);
  if (me->granted) {
    if (!error) co_return;
    // Granted while being cancelled: pass the lock on.
    if (exclusive)
      writer_ = false;
    else
      --readers_;
    grant_waiters_locked();
    std::rethrow_exception(error);
  }
  queue_.remove(me);
  // A cancelled writer at the head may have been holding readers back.
  grant_waiters_locked();
  if (!error)
    error =
        std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
  std::rethrow_exception(error);
}

void LockCore::release(bool exclusive) {
  std::lock_guard lock(m_);
  if (exclusive)
    writer_ = false;
  else
    --readers_;
  grant_waiters_locked();
}

bool LockCore::is_locked() const {
  std::lock_guard lock(m_);
  return writer_ || readers_ != 0;
}

void LockCore::grant_waiters_locked() {
  while (!queue_.empty()) {
    auto& head = queue_.front();
    if (!can_take(head->exclusive, writer_, readers_)) return;
    if (head->exclusive)
      writer_ = true;
    else
      ++readers_;
    head->granted = true;
    head->waker->wake();
    bool was_exclusive = head->exclusive;
    queue_.pop_front();
    if (was_exclusive) return;
  }
}

}  // namespace korvel::async::detail
