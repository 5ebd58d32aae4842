#include <algorithm>
#include <utility>

#include "platform/file_lock.h"
#include "platform/win_util.h"
#include "util/async/clock.h"

namespace korvel::platform {
namespace {

// The whole file: offset 0 (in the zeroed OVERLAPPED) and the largest
// length, both halves at their maximum.
constexpr DWORD kAllLow = 0xFFFFFFFF;
constexpr DWORD kAllHigh = 0xFFFFFFFF;

}  // namespace

Result<FileLock> FileLock::open(const std::filesystem::path& path) {
  TRY_ASSIGN(win::OwnerOnly security, win::OwnerOnly::make());
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           security.attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Err(win::last_error());
  return FileLock(h, path);
}

FileLock::FileLock(FileLock&& other) noexcept
    : file_(std::exchange(other.file_, kNoFile)),
      held_(std::exchange(other.held_, false)),
      path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (file_ != kNoFile) ::CloseHandle(file_);
    file_ = std::exchange(other.file_, kNoFile);
    held_ = std::exchange(other.held_, false);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing the handle releases a lock it holds.
  if (file_ != kNoFile) ::CloseHandle(file_);
}

Status FileLock::lock() {
  OVERLAPPED at{};
  if (!::LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK, 0, kAllLow, kAllHigh, &at)) {
    return Err(win::last_error());
  }
  held_ = true;
  return {};
}

Result<bool> FileLock::try_lock() {
  OVERLAPPED at{};
  if (!::LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, kAllLow,
                    kAllHigh, &at)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return false;
    return Err(win::error(err));
  }
  held_ = true;
  return true;
}

void FileLock::unlock() {
  if (!held_) return;
  OVERLAPPED at{};
  ::UnlockFileEx(file_, 0, kAllLow, kAllHigh, &at);
  held_ = false;
}

boost::asio::awaitable<Status> async_lock(FileLock& lock, LockPolling polling) {
  auto pause = std::max(polling.initial, std::chrono::milliseconds(1));
  while (true) {
    Result<bool> taken = lock.try_lock();
    if (!taken.ok()) co_return Err(std::move(taken).error());
    if (*taken) co_return Status{};
    // The runtime's clock, so tests can run the back-off without real waiting.
    co_await async::sleep_for(pause);
    pause = std::min(pause * 2, std::max(polling.max, pause));
  }
}

}  // namespace korvel::platform
