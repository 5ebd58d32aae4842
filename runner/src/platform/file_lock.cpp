// The file lock's shared part: the lock's ownership and state, and the
// polling wait. Each half (file_lock_posix.cpp, file_lock_win.cpp) opens the
// lock file and makes the system's lock calls (file_lock_impl.h).
#include "platform/file_lock.h"

#include <algorithm>
#include <utility>

#include "platform/file_lock_impl.h"
#include "util/async/clock.h"

namespace korvel::platform {

FileLock::FileLock(FileLock&& other) noexcept
    : file_(std::exchange(other.file_, kNoFile)),
      held_(std::exchange(other.held_, false)),
      path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (file_ != kNoFile) detail::close_lock_file(file_);
    file_ = std::exchange(other.file_, kNoFile);
    held_ = std::exchange(other.held_, false);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing the file (its only descriptor or handle) releases the lock.
  if (file_ != kNoFile) detail::close_lock_file(file_);
}

Status FileLock::lock() {
  TRY(detail::lock_whole_file(file_));
  held_ = true;
  return {};
}

Result<bool> FileLock::try_lock() {
  TRY_ASSIGN(bool taken, detail::try_lock_whole_file(file_));
  if (taken) held_ = true;
  return taken;
}

void FileLock::unlock() {
  if (!held_) return;
  detail::unlock_whole_file(file_);
  held_ = false;
}

boost::asio::awaitable<Status> async_lock(FileLock& lock, LockPolling polling) {
  auto pause = std::max(polling.initial, std::chrono::milliseconds(1));
  while (true) {
    Result<bool> taken = lock.try_lock();
    if (!taken.ok()) co_return Err(std::move(taken).error());
    if (*taken) co_return Status{};
    // The runtime's clock, so tests can run the back-off without real waiting.
    // Cancellation unwinds from here, with the lock untaken.
    co_await async::sleep_for(pause);
    pause = std::min(pause * 2, std::max(polling.max, pause));
  }
}

}  // namespace korvel::platform
