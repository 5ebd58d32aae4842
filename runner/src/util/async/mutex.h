// Mutex<T>: an asynchronous mutex owning a value; waiting for it suspends the task,
// never a worker thread. Fair (FIFO). Hold it only for short critical sections;
// holding it across waits on peers is allowed but stalls every other user.
//
//   async::Mutex<StderrTail> tail;
//   { auto g = co_await tail.lock(); g->push(line); }
//
// Mutex<void> is a plain lock with no value.
#pragma once

#include <optional>
#include <utility>

#include "util/async/lock_core.h"

namespace korvel::async {

template <typename T>
class Mutex;

template <typename T>
class MutexGuard {
 public:
  MutexGuard(MutexGuard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  MutexGuard& operator=(MutexGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      m_ = std::exchange(o.m_, nullptr);
    }
    return *this;
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() { unlock(); }

  T& operator*() const { return m_->value_; }
  T* operator->() const { return &m_->value_; }
  // Releases early; the guard is empty afterwards.
  void unlock() {
    if (m_) std::exchange(m_, nullptr)->core_.release(true);
  }

 private:
  friend class Mutex<T>;
  explicit MutexGuard(Mutex<T>* m) : m_(m) {}
  Mutex<T>* m_;
};

template <typename T>
class Mutex {
 public:
  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits for the lock. Cancellable (a cancelled lock() holds nothing).
  awaitable<MutexGuard<T>> lock() {
    co_await core_.acquire(true);
    co_return MutexGuard<T>(this);
  }
  std::optional<MutexGuard<T>> try_lock() {
    if (!core_.try_acquire(true)) return std::nullopt;
    return MutexGuard<T>(this);
  }
  bool is_locked() const { return core_.is_locked(); }

 private:
  friend class MutexGuard<T>;
  detail::LockCore core_;
  T value_{};
};

template <>
class MutexGuard<void> {
 public:
  MutexGuard(MutexGuard&& o) noexcept : core_(std::exchange(o.core_, nullptr)) {}
  MutexGuard& operator=(MutexGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      core_ = std::exchange(o.core_, nullptr);
    }
    return *this;
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() { unlock(); }
  void unlock() {
    if (core_) std::exchange(core_, nullptr)->release(true);
  }

 private:
  friend class Mutex<void>;
  explicit MutexGuard(detail::LockCore* c) : core_(c) {}
  detail::LockCore* core_;
};

template <>
class Mutex<void> {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  awaitable<MutexGuard<void>> lock() {
    co_await core_.acquire(true);
    co_return MutexGuard<void>(&core_);
  }
  std::optional<MutexGuard<void>> try_lock() {
    if (!core_.try_acquire(true)) return std::nullopt;
    return MutexGuard<void>(&core_);
  }
  bool is_locked() const { return core_.is_locked(); }

 private:
  detail::LockCore core_;
};

}  // namespace korvel::async
