// One daemon per data folder. Two daemons on the same folders would evict each
// other's sessions and share one rotating refresh token, so the second one
// must not get as far as preparing a runner: an exclusive lock in the data
// folder's runtime folder decides, whatever folder the socket file lives in.
#pragma once

#include <chrono>
#include <filesystem>

#include "platform/file_lock.h"
#include "util/result.h"

namespace korvel::daemon {

// Held for the daemon's life; dropping it removes the daemon's record and
// releases the lock.
class InstanceLock {
 public:
  InstanceLock(platform::FileLock lock, std::filesystem::path endpoint)
      : lock_(std::move(lock)), endpoint_(std::move(endpoint)) {}
  InstanceLock(InstanceLock&&) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) noexcept = default;
  ~InstanceLock();

 private:
  platform::FileLock lock_;
  std::filesystem::path endpoint_;
};

// How long a busy lock is tried again before the folders count as taken. A
// client that asks whether a daemon runs may hold the lock for a moment
// (Windows names no holder of a lock, so its probe takes it and lets it go);
// a daemon holds it for its whole life.
inline constexpr std::chrono::milliseconds kInstanceLockPatience{2000};

// Takes the lock beside `endpoint` (the runtime folder must exist) and records
// this process's pid and `socket`, trying a busy lock again every few
// milliseconds for up to `patience` (blocking the calling thread). Fails with
// "another korvel daemon (pid N) already serves these folders ({data folder})"
// while it stays held, naming the pid only when that process holds the lock
// and the record names it ("(starting)" otherwise: a daemon that has taken
// the lock but not written its record yet, whose record still names the one
// before it).
Result<InstanceLock> take_instance_lock(const std::filesystem::path& endpoint,
                                        const std::filesystem::path& socket,
                                        std::chrono::milliseconds patience = kInstanceLockPatience);

}  // namespace korvel::daemon
