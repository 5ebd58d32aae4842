/*
 * Sets up signals and arguments with plain POSIX calls; the abort handler's two helpers use only
 * write and _exit, which are async-signal-safe.
 */
#include <signal.h>
#include <unistd.h>

#include "platform/program_setup.h"

namespace korvel::platform {

void prepare_standard_streams() { ::signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void on_abort(void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGABRT, &action, nullptr);
}

void write_stderr_now(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    // A write may take only part: 4 of 10 bytes leaves 6 for the next round.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void exit_now(int status) { ::_exit(status); }

}  // namespace korvel::platform
