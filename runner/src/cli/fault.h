// Internal faults: defects of the program, never input errors. They end the
// process with status 101 after one line on standard error, like an uncaught
// exception does once install_fault_handler() has run.
#pragma once

#include <string_view>

namespace korvel::cli {

inline constexpr int kFaultExitStatus = 101;

// Reports the fault and ends the process at once with status 101.
[[noreturn]] void internal_fault(std::string_view message);

// Routes std::terminate (an uncaught exception, a noexcept violation) to
// internal_fault, and reports an abort (a failed assert) the same way.
void install_fault_handler();

}  // namespace korvel::cli
