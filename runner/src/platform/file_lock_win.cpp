#include <utility>

#include "platform/file_lock.h"
#include "platform/unsupported.h"

namespace korvel::platform {

Result<FileLock> FileLock::open(const std::filesystem::path&) {
  return Err(not_supported_yet("file locks"));
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), held_(std::exchange(other.held_, false)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  fd_ = std::exchange(other.fd_, -1);
  held_ = std::exchange(other.held_, false);
  path_ = std::move(other.path_);
  return *this;
}

FileLock::~FileLock() = default;

Status FileLock::lock() { return Err(not_supported_yet("file locks")); }
Result<bool> FileLock::try_lock() { return Err(not_supported_yet("file locks")); }
void FileLock::unlock() { held_ = false; }

boost::asio::awaitable<Status> async_lock(FileLock&, LockPolling) {
  co_return Err(not_supported_yet("file locks"));
}

}  // namespace korvel::platform
