// Running a short command to its end and collecting what it printed: git,
// "--version" probes, systemctl.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "platform/process/command.h"
#include "platform/process/exit_status.h"
#include "util/result.h"

namespace korvel::platform {

// Durations run on the runtime's clock (util/async/clock.h), so tests can shrink them.
struct CaptureOptions {
  // After this the child's process group is killed. Required: every wait on a
  // child is bounded.
  std::chrono::steady_clock::duration time_limit;
  // Once the child has exited, how long to wait for the ends of its output. A
  // background grandchild that keeps the pipes open must not hold the caller.
  std::chrono::steady_clock::duration drain_after_exit = std::chrono::seconds(2);
  // Per stream; further output is read and dropped, so the child never stalls.
  std::size_t max_output_bytes = std::size_t{16} << 20;
};

struct CapturedOutput {
  ExitStatus status;
  std::string stdout_text;  // lossy UTF-8: ill-formed bytes became U+FFFD
  std::string stderr_text;
  bool timed_out = false;  // the time limit passed and the group was killed
  bool truncated = false;  // a stream went past max_output_bytes
};

// Starts `command` with standard output and error piped (its standard input as
// the command says; a piped one is closed at once), drains both concurrently
// while waiting for the exit, and returns the exit status with both texts. A
// non-zero exit is not an error here. Errors: the spawn's, a failed read or
// wait, and a child that survives SIGKILL.
boost::asio::awaitable<Result<CapturedOutput>> run_and_capture(Command command,
                                                               CaptureOptions options);

}  // namespace korvel::platform
