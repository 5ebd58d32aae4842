// The children this process started itself and has not reaped yet.
//
// A process that adopts orphans (orphans.h) reaps the zombies among its
// children that it did not start: it must never reap one of these, whose
// handle still waits on it. A spawn holds the lock from before the start
// until the pid is registered, so a scan never sees an unregistered child of
// ours.
#pragma once

#include <sys/types.h>

#include <mutex>

namespace korvel::platform::detail {

std::unique_lock<std::mutex> lock_child_registry();
// Both with the lock held.
void register_child(pid_t pid);
bool is_registered_child(pid_t pid);
// Takes the lock; once the child is reaped.
void forget_child(pid_t pid);

}  // namespace korvel::platform::detail
