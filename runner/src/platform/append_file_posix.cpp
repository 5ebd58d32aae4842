#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/append_file.h"
#include "platform/append_file_impl.h"
#include "platform/os_error.h"

namespace korvel::platform {

void detail::close_append_file(NativeFile file) { ::close(file); }

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err(last_os_error());
  AppendFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err(last_os_error());
  if ((st.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0) return Err(last_os_error());
  return file;
}

Result<std::size_t> detail::append_some(NativeFile file, std::string_view bytes) {
  for (;;) {
    const ssize_t n = ::write(file, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Err(last_os_error());
  }
}

}  // namespace korvel::platform
