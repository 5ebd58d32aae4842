// The program entry of `korvel`: parse, answer help/version/usage errors,
// build the runtime, dispatch, and turn the outcome into the exit status.
//
// Exit statuses: 0 success, help and version; 1 a failed flow (the error
// report on standard error); 2 usage errors; a status-reporting flow's own
// status; 101 an internal fault.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "cli/handler_table.h"

namespace korvel::cli {

struct ProgramHooks {
  // Called once the runtime exists, before the dispatcher runs.
  std::function<void()> on_runtime_built;
  // Ends the process at once with a non-zero flow status. Default: flush
  // standard output and standard error, then _Exit.
  std::function<void(int status)> exit_now;
};

// `args` are the process arguments, the program's path first. Returns the exit
// status (unless a flow's status ended the process through `exit_now`).
int run_program(std::span<const std::string> args, const HandlerTable& handlers,
                const ProgramHooks& hooks = {});

// main(): installs the fault handler and the program's handlers, then runs.
int korvel_main(int argc, char** argv);

}  // namespace korvel::cli
