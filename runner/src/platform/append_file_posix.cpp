#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/append_file.h"
#include "platform/os_error.h"

namespace korvel::platform {

AppendFile::AppendFile(AppendFile&& other) noexcept : file_(std::exchange(other.file_, kNoFile)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (file_ != kNoFile) ::close(file_);
    file_ = std::exchange(other.file_, kNoFile);
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (file_ != kNoFile) ::close(file_);
}

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err(last_os_error());
  AppendFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err(last_os_error());
  if ((st.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0) return Err(last_os_error());
  return file;
}

Status AppendFile::append(std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(file_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(last_os_error());
    if (n == 0) return Err(Error("failed to write whole buffer"));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return ok_status();
}

}  // namespace korvel::platform
