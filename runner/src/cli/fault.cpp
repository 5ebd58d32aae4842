#include "cli/fault.h"

#include <cstdio>
#include <exception>
#include <string>

#include "platform/program_setup.h"

namespace korvel::cli {

namespace {

[[noreturn]] void on_terminate() {
  std::string message = "terminate called without an active exception";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      message = std::string("uncaught exception: ") + ex.what();
    } catch (...) {
      message = "uncaught exception of unknown type";
    }
  }
  internal_fault(message);
}

// An abort (a failed assert, a check inside a library) is a defect like an
// escaped exception: report it and end with the same status instead of dying
// by the signal. Only async-signal-safe calls here.
void on_abort_signal(int) {
  constexpr std::string_view line = "korvel: internal fault: aborted (an internal check failed)\n";
  platform::write_stderr_now(line);
  platform::exit_now(kFaultExitStatus);
}

}  // namespace

void internal_fault(std::string_view message) {
  // Standard output may hold a partial line of the command's output; flush it
  // first so the fault line is not interleaved with it.
  std::fflush(stdout);
  std::string line = "korvel: internal fault: ";
  line.append(message);
  line += '\n';
  platform::write_stderr_now(line);
  platform::exit_now(kFaultExitStatus);
}

void install_fault_handler() {
  std::set_terminate(on_terminate);
  platform::on_abort(on_abort_signal);
}

}  // namespace korvel::cli
