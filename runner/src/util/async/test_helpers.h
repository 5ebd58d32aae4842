// Helpers for the tests of this folder (not part of the library).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>

#include "util/async/async.h"

namespace korvel::async::test {

using namespace std::chrono_literals;

// How long a test body may run before it is taken for hung. Under wine a
// program's start costs a quarter of a second on a quiet machine and seconds
// under load, and one body may start a hundred (git, in the workspace tests):
// the bound there stays below CTest's limit for a Windows test.
#ifdef _WIN32
inline constexpr std::chrono::seconds kTestBodyBound{600};
#else
inline constexpr std::chrono::seconds kTestBodyBound{60};
#endif

// Runs a test body on the runtime. A body that hangs fails the test instead of
// hanging the suite (a bound on a fault, not a timing assertion).
template <typename T>
T run(Runtime& rt, awaitable<T> body) {
  auto r = rt.block_on(with_timeout(std::move(body), kTestBodyBound, RealClock::instance()));
  if constexpr (std::is_void_v<T>) {
    if (!r) throw std::runtime_error("test body did not finish");
  } else {
    if (!r) throw std::runtime_error("test body did not finish");
    return std::move(*r);
  }
}

// Waits (in real time, polling) until `cond` holds; false when it never does.
inline awaitable<bool> eventually(std::function<bool()> cond) {
  for (int i = 0; i < 20000; ++i) {
    if (cond()) co_return true;
    co_await sleep_for(std::chrono::microseconds(200), RealClock::instance());
  }
  co_return cond();
}

// Lets other tasks run for a moment (real time); for giving a racing task the
// chance to do the wrong thing, never for ordering.
inline awaitable<void> settle() {
  co_await sleep_for(std::chrono::milliseconds(2), RealClock::instance());
}

// Sets a flag when destroyed: shows that a coroutine frame was unwound or dropped.
struct DropFlag {
  explicit DropFlag(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
  DropFlag(DropFlag&& o) noexcept : flag(std::move(o.flag)) {}
  ~DropFlag() {
    if (flag) flag->store(true);
  }
  std::shared_ptr<std::atomic<bool>> flag;
};

}  // namespace korvel::async::test
