// Helpers for the tests of this folder.
#pragma once

#include <chrono>
#include <stdexcept>
#include <utility>

#include "util/async/async.h"

namespace korvel::run::test {

// Runs a test body on the runtime; a body that hangs fails the test instead of
// hanging the suite (a bound on a fault, not a timing assertion).
template <typename T>
T run_on(async::Runtime& rt, async::awaitable<T> body) {
  auto r = rt.block_on(async::with_timeout(std::move(body), std::chrono::seconds(120),
                                           async::RealClock::instance()));
  if (!r) throw std::runtime_error("test body did not finish");
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace korvel::run::test
