// The file lock's Linux half: flock on a descriptor of the lock file.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/file_lock.h"
#include "platform/file_lock_impl.h"
#include "platform/os_error.h"

namespace korvel::platform {

Result<FileLock> FileLock::open(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(last_os_error());
  return FileLock(fd, path);
}

void detail::close_lock_file(NativeFile file) { ::close(file); }

Status detail::lock_whole_file(NativeFile file) {
  while (::flock(file, LOCK_EX) != 0) {
    if (errno != EINTR) return Err(last_os_error());
  }
  return {};
}

Result<bool> detail::try_lock_whole_file(NativeFile file) {
  while (::flock(file, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return Err(last_os_error());
  }
  return true;
}

void detail::unlock_whole_file(NativeFile file) { ::flock(file, LOCK_UN); }

}  // namespace korvel::platform
