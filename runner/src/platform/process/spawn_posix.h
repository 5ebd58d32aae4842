// Starting a child process: the system-call layer under spawn().
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/process/unique_fd.h"
#include "util/result.h"

namespace korvel::platform::detail {

struct SpawnRequest {
  std::string path;               // resolved executable
  std::vector<std::string> argv;  // argv[0] first
  std::vector<std::string> envp;  // "NAME=value"
  std::optional<std::string> cwd;
  int child_fds[3] = {-1, -1, -1};  // installed as 0, 1, 2; -1 keeps the parent's
  std::optional<int> death_signal;
};

struct Spawned {
  pid_t pid = -1;
  UniqueFd pidfd;  // non-blocking, close-on-exec
};

// Starts the child as the leader of a new process group, with default signal
// dispositions, an empty signal mask and no descriptors besides 0, 1 and 2.
// Without a death signal this is posix_spawn; with one, fork and exec (see the
// source for why). Returns once the child has run execve, or with the error
// that kept it from doing so (the failed child is reaped).
Result<Spawned> spawn_process(const SpawnRequest& request);

}  // namespace korvel::platform::detail
