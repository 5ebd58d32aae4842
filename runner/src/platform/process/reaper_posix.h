// Background reaping of children whose handles are gone.
#pragma once

#include <sys/types.h>

namespace korvel::platform::detail {

// Takes ownership of a child's pidfd and reaps the child once it exits, on a
// thread of its own, so that destroying a handle never waits and never leaves
// a zombie behind. The thread starts with the first hand-over and lives until
// the process exits.
void reap_in_background(int pidfd, pid_t pid);

}  // namespace korvel::platform::detail
