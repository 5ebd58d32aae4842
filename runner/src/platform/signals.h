// The signals that end the daemon (interrupt, terminate, and hangup: a closed
// terminal or a service manager's reload) as something a coroutine can wait for.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "util/result.h"

namespace korvel::platform {

enum class ShutdownSignal { kInterrupt, kTerminate, kHangup };

// "SIGINT", "SIGTERM" or "SIGHUP".
std::string_view signal_name(ShutdownSignal signal);

// Catches SIGINT, SIGTERM and SIGHUP from construction until destruction: a signal that
// arrives while nobody waits is kept and returned by the next wait(), so none is
// lost between two waits. After destruction the default actions apply again.
class ShutdownSignals {
 public:
  // Fails when the handlers cannot be installed.
  static Result<ShutdownSignals> install(boost::asio::any_io_executor executor);

  ShutdownSignals(ShutdownSignals&&) noexcept;
  ShutdownSignals& operator=(ShutdownSignals&&) noexcept;
  ~ShutdownSignals();

  // Completes with the next signal caught. Cancellation (per-operation, or
  // cancel()) unwinds as operation_aborted, like the runtime's own waits.
  boost::asio::awaitable<Result<ShutdownSignal>> wait();
  // Calls off a pending wait (it unwinds as above).
  void cancel();

 private:
  struct Impl;
  explicit ShutdownSignals(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::platform
