// Delivering a console control event (Ctrl+C, a closed console, a logoff…)
// to another Windows process the way the console host does: a thread started
// in that process at the system's control routine, which runs the process's
// registered handlers. GenerateConsoleCtrlEvent would need a shared console,
// and wine does not carry it out.
#pragma once

#include <memory>

namespace korvel::testing {

class ConsoleEvent {
 public:
  // `event` is a CTRL_*_EVENT value. Throws std::runtime_error when the
  // delivery cannot be started.
  static ConsoleEvent deliver(unsigned long pid, unsigned long event);
  ConsoleEvent(ConsoleEvent&&) noexcept;
  ConsoleEvent& operator=(ConsoleEvent&&) noexcept;
  ~ConsoleEvent();

  // Whether the handlers have returned, waiting up to `wait_ms` for them.
  bool handled(unsigned long wait_ms) const;

  struct State;

 private:
  explicit ConsoleEvent(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace korvel::testing
