// Test helpers shared by the endpoint and client tests.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "util/async/runtime.h"
#include "util/async/timeout.h"

namespace korvel::ipc::testing {

// A fresh endpoint path per call: only its text is used, so nothing exists on
// disk, and concurrent test processes never meet on one socket name.
inline std::filesystem::path unique_endpoint(std::string_view tag = "ipc") {
  static std::atomic<int> counter{0};
  return std::filesystem::path("/tmp/korvel-test") /
         (std::string(tag) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)) /
         "runtime" / "korvel.sock";
}

// Runs `body` on the runtime; a body that hangs fails the test rather than the
// whole suite (a bound on a fault, not a timing check).
template <typename T>
T run(async::Runtime& rt, async::awaitable<T> body) {
  auto r = rt.block_on(
      async::with_timeout(std::move(body), std::chrono::seconds(60), async::RealClock::instance()));
  if (!r) throw std::runtime_error("test body did not finish");
  return std::move(*r);
}

// The result of a task, for move-only results (which TaskHandle::join cannot
// hand out).
template <typename T>
class Outcome {
 public:
  // Starts `body` as a task of `rt`, keeping what it returns.
  static std::shared_ptr<Outcome> spawn(async::Runtime& rt, async::awaitable<T> body) {
    auto outcome = std::make_shared<Outcome>();
    outcome->task_ = rt.spawn(keep(outcome, std::move(body)));
    return outcome;
  }

  // Waits for the task (bounded like run()) and takes its result.
  T take(async::Runtime& rt) {
    if (!run(rt, task_.join())) throw std::runtime_error("task did not return");
    std::lock_guard lock(m_);
    return std::move(*value_);
  }

 private:
  static async::awaitable<void> keep(std::shared_ptr<Outcome> self, async::awaitable<T> body) {
    T v = co_await std::move(body);
    std::lock_guard lock(self->m_);
    self->value_.emplace(std::move(v));
  }

  std::mutex m_;
  std::optional<T> value_;
  async::TaskHandle<void> task_;
};

}  // namespace korvel::ipc::testing
