// One daemon per data folder. Two daemons on the same folders would evict each
// other's sessions and share one rotating refresh token, so the second one
// must not get as far as preparing a runner: an exclusive lock in the data
// folder's runtime folder decides, whatever folder the socket file lives in.
#pragma once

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

// Takes the lock beside `endpoint` (the runtime folder must exist) and records
// this process's pid and `socket`. Fails, naming the holder's pid when its
// record gives one, with "another korvel daemon (pid N) already serves these
// folders ({data folder})" when another daemon holds it.
Result<InstanceLock> take_instance_lock(const std::filesystem::path& endpoint,
                                        const std::filesystem::path& socket);

}  // namespace korvel::daemon
