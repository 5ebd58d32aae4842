/*
 * Creates the file with its final mode in one exclusive open, then loops until short writes add up
 * to all the bytes. A failed write or close unlinks it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"
#include "platform/private_file.h"

namespace korvel::platform {

Status create_private_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err(last_os_error());
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Built before close and unlink, which may overwrite errno.
      Error e = n < 0 ? last_os_error() : Error("failed to write whole buffer");
      ::close(fd);
      ::unlink(path.c_str());
      return Err(std::move(e));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // An interrupted close counts as done, since Linux has already released the descriptor.
  if (::close(fd) != 0 && errno != EINTR) {
    Error e = last_os_error();
    ::unlink(path.c_str());
    return Err(std::move(e));
  }
  return ok_status();
}

}  // namespace korvel::platform
