// A stretch of a command during which Ctrl+C (and the other shutdown signals)
// must not end the process: the signals are caught and remembered while the
// latch lives, and the command looks at caught() where it can stop in order.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "platform/signals.h"
#include "util/async/runtime.h"
#include "util/result.h"

namespace korvel::platform {

class SignalLatch {
 public:
  // Fails when the handlers cannot be installed.
  static boost::asio::awaitable<Result<std::unique_ptr<SignalLatch>>> install();

  SignalLatch() = default;
  SignalLatch(const SignalLatch&) = delete;
  SignalLatch& operator=(const SignalLatch&) = delete;
  // Lets go of the signals without waiting; release() waits for the watcher.
  ~SignalLatch();

  bool caught() const { return caught_->load(); }
  // Ends the watch; from here on the signals have their usual effect again
  // (unless another latch or watcher still catches them).
  boost::asio::awaitable<void> release();

 private:
  // Shared with the watcher, which may unwind after the latch is gone.
  std::shared_ptr<ShutdownSignals> signals_;
  std::shared_ptr<std::atomic<bool>> caught_ = std::make_shared<std::atomic<bool>>(false);
  async::TaskHandle<void> task_;
};

}  // namespace korvel::platform
