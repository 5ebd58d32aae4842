// One desktop per data folder. Two copies of the desktop on one home would
// run two command tables over one chat history and one managed tree, and each
// would take the other's workspace daemons for its own; so whichever copy the
// session bus does not hand over to the first (there is no bus, or it does not
// answer) meets this lock and gives way.
//
// The lock is an exclusive flock on "desktop.lock" in the desktop's data
// folder, held for the program's life, beside a record ("desktop.instance")
// naming the holder's pid. As with the daemon's own instance lock, the record
// counts only while the lock is held: a pid in a stale record says nothing.
#pragma once

#include <filesystem>
#include <optional>

#include "desktop/src/managed_runner/managed_paths.h"
#include "platform/file_lock.h"
#include "util/result.h"

namespace korvel::managed_runner {

// Held while the program runs; dropping it removes the record (while the lock
// is still held, so a next holder's record is never removed) and releases it.
class DesktopLock {
 public:
  DesktopLock(platform::FileLock lock, std::filesystem::path record)
      : lock_(std::move(lock)), record_(std::move(record)) {}
  DesktopLock(DesktopLock&&) noexcept = default;
  DesktopLock& operator=(DesktopLock&&) noexcept = default;
  ~DesktopLock();

 private:
  platform::FileLock lock_;
  std::filesystem::path record_;
};

// Takes the lock (creating the data folder when missing) and records this
// process's pid. Fails with "another Korvel desktop (pid N) already runs for
// {data folder}" when another copy holds it.
Result<DesktopLock> take_desktop_lock(const AppFolders& folders);

// The pid of a live desktop other than this process that holds the lock of
// `folders`: held, and its record names another pid (0 when the record is not
// written yet). Nothing when the lock is free or this process holds it.
std::optional<long> other_live_desktop(const AppFolders& folders);

}  // namespace korvel::managed_runner
