// RwLock<T>: an asynchronous reader-writer lock owning a value. Many readers or one
// writer; fair (FIFO): once a writer waits, later readers queue behind it.
//
//   async::RwLock<std::map<Uuid, Sender<MailboxEntry>>> mailboxes;
//   { auto r = co_await mailboxes.read(); copy = *r; }
//   { auto w = co_await mailboxes.write(); (*w)[id] = tx; }
#pragma once

#include <optional>
#include <utility>

#include "util/async/lock_core.h"

namespace korvel::async {

template <typename T>
class RwLock;

// Shared (Exclusive = false) or exclusive access.
template <typename T, bool Exclusive>
class RwLockGuard {
 public:
  using Ref = std::conditional_t<Exclusive, T&, const T&>;
  using Ptr = std::conditional_t<Exclusive, T*, const T*>;

  RwLockGuard(RwLockGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
  RwLockGuard& operator=(RwLockGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      l_ = std::exchange(o.l_, nullptr);
    }
    return *this;
  }
  RwLockGuard(const RwLockGuard&) = delete;
  RwLockGuard& operator=(const RwLockGuard&) = delete;
  ~RwLockGuard() { unlock(); }

  Ref operator*() const { return l_->value_; }
  Ptr operator->() const { return &l_->value_; }
  void unlock() {
    if (l_) std::exchange(l_, nullptr)->core_.release(Exclusive);
  }

 private:
  friend class RwLock<T>;
  explicit RwLockGuard(RwLock<T>* l) : l_(l) {}
  RwLock<T>* l_;
};

template <typename T>
using ReadGuard = RwLockGuard<T, false>;
template <typename T>
using WriteGuard = RwLockGuard<T, true>;

template <typename T>
class RwLock {
 public:
  RwLock() = default;
  explicit RwLock(T value) : value_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Both waits are cancellable (a cancelled wait holds nothing).
  awaitable<ReadGuard<T>> read() {
    co_await core_.acquire(false);
    co_return ReadGuard<T>(this);
  }
  awaitable<WriteGuard<T>> write() {
    co_await core_.acquire(true);
    co_return WriteGuard<T>(this);
  }
  std::optional<ReadGuard<T>> try_read() {
    if (!core_.try_acquire(false)) return std::nullopt;
    return ReadGuard<T>(this);
  }
  std::optional<WriteGuard<T>> try_write() {
    if (!core_.try_acquire(true)) return std::nullopt;
    return WriteGuard<T>(this);
  }

 private:
  template <typename U, bool E>
  friend class RwLockGuard;
  detail::LockCore core_;
  T value_{};
};

}  // namespace korvel::async
