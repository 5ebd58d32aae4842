// Starting another program from a test.
//
// A test process usually has threads of its own by the time it starts a
// program (a local server, an async runtime, a fake cloud's client). A forked
// copy of it holds every lock those threads held at the fork, the allocator's
// among them, and the ASan runtimes (clang's and g++'s) do not guard their
// allocator against that, so a copy that allocates before it runs the program
// can stop for good.
// Everything the program needs is prepared here, in the test, and the program
// is started with posix_spawn, whose child runs nothing of ours.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvel::testing {

#ifdef _WIN32
// Whether `pid` still runs, as the system tells (child_process_win.cpp).
bool process_runs(pid_t pid);
#else
// Whether `pid` still runs, as /proc tells: a zombie waiting to be reaped runs
// no more.
inline bool process_runs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}
#endif

struct ProgramStart {
  // argv[0] is the program: a name without "/" is looked up on the test's PATH.
  std::vector<std::string> argv{};
  // Changes to the test's own environment, applied in order.
  std::vector<std::pair<std::string, std::string>> set_env{};
  std::vector<std::string> unset_env{};
  // Where each standard stream goes: a file (standard output and error are
  // created or emptied), a descriptor of the test's (best opened close-on-exec,
  // so that no other program keeps it), or (neither) the test's own stream.
  std::optional<std::filesystem::path> stdin_file{}, stdout_file{}, stderr_file{};
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;
  // The program leads a process group of its own, so that the test can end it
  // with everything it started.
  bool own_group = false;
  // Ctrl+C, SIGTERM and SIGHUP at their default action and unblocked, however
  // the test itself was started (a shell's `cmd &` starts it with SIGINT
  // ignored, which every program it starts inherits and which hides what an
  // interrupt does).
  bool default_signals = false;
};

// The started program's pid; throws std::runtime_error when it cannot be
// started (not found, not executable, a file that cannot be opened).
pid_t start_program(const ProgramStart& start);

}  // namespace korvel::testing
