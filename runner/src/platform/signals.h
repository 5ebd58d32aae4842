// What asks the daemon to end, as something a coroutine can wait for: on Linux
// the signals interrupt, terminate and hangup (a closed terminal or a service
// manager's reload); on Windows the console's control events (Ctrl+C,
// Ctrl+Break, a closed console, the user logging off, the system shutting
// down).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "util/result.h"

namespace korvel::platform {

// kInterrupt is Ctrl+C everywhere. Linux gives kTerminate and kHangup, Windows
// the four after them.
enum class ShutdownSignal {
  kInterrupt,
  kTerminate,
  kHangup,
  kBreak,
  kConsoleClose,
  kLogoff,
  kSystemShutdown
};

// For the log: "SIGINT", "SIGTERM", "SIGHUP" on Linux; "Ctrl+C", "Ctrl+Break",
// "console close", "logoff", "system shutdown" on Windows.
std::string_view signal_name(ShutdownSignal signal);

// Catches them from construction until destruction: one that arrives while
// nobody waits is kept and returned by the next wait(), so none is lost
// between two waits. After destruction the default actions apply again.
// On Windows the system ends the process as soon as the handlers of a closed
// console, a logoff or a shutdown return: once a watcher has taken one of
// those, it is never returned from, so the program stops in order and exits
// with its own status (the system's own time-out for the event still applies).
class ShutdownSignals {
 public:
  // Fails when the handlers cannot be installed.
  static Result<ShutdownSignals> install(boost::asio::any_io_executor executor);

  // The daemon's own: also takes the end of the user's session (logoff,
  // shutdown) as one of the signals, where the system tells a program of it
  // otherwise than by the handlers above (on Windows, a program that loads
  // user32 gets no console event for it: a hidden top-level window receives
  // WM_ENDSESSION instead). Nothing to do on Linux, where SIGHUP and SIGTERM
  // say it. Called once, after install.
  static void receive_session_end();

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
