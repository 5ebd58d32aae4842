#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>

#include "platform/asio_error.h"
#include "platform/file_lock.h"
#include "platform/os_error.h"
#include "util/async/clock.h"

namespace korvel::platform {

Result<FileLock> FileLock::open(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(last_os_error());
  return FileLock(fd, path);
}

FileLock::FileLock(FileLock&& other) noexcept
    : file_(std::exchange(other.file_, kNoFile)),
      held_(std::exchange(other.held_, false)),
      path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (file_ != kNoFile) ::close(file_);
    file_ = std::exchange(other.file_, kNoFile);
    held_ = std::exchange(other.held_, false);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing the only descriptor of the open file releases the lock.
  if (file_ != kNoFile) ::close(file_);
}

Status FileLock::lock() {
  while (::flock(file_, LOCK_EX) != 0) {
    if (errno != EINTR) return Err(last_os_error());
  }
  held_ = true;
  return {};
}

Result<bool> FileLock::try_lock() {
  while (::flock(file_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return Err(last_os_error());
  }
  held_ = true;
  return true;
}

void FileLock::unlock() {
  if (!held_) return;
  ::flock(file_, LOCK_UN);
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
