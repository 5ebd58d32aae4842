// Starting a program that ends with the test process, however the test ends
// (a SIGKILL from outside included): a daemon, an agent's stand-in, anything
// a test would otherwise leave running, re-parented to init.
//
// The program is started through the test binary itself (a child role) that
// sets a parent-death signal (SIGKILL) and checks that its parent still runs
// before it runs the program. Linux sends that signal when the thread that
// started the child ends, not the process: the start is made from a thread
// that lives as long as the test process.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace korvel::testing {

// posix_spawn of `argv` (argv[0] a path) with `env` and `actions` (may be
// null), tied to this process as above. The pid (the program runs in it once
// the role has set the signal), or -1 when it could not be started.
pid_t spawn_tied(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const posix_spawn_file_actions_t* actions);

}  // namespace korvel::testing
