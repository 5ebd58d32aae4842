#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/stderr_file.h"

namespace korvel::platform {
namespace {

bool is_file(const std::string& path, std::uint64_t& size) {
  struct stat err {};
  struct stat file {};
  if (::fstat(STDERR_FILENO, &err) != 0 || !S_ISREG(err.st_mode)) return false;
  if (::stat(path.c_str(), &file) != 0) return false;
  if (err.st_dev != file.st_dev || err.st_ino != file.st_ino) return false;
  size = static_cast<std::uint64_t>(err.st_size);
  return true;
}

bool reopen(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool moved = ::dup2(fd, STDERR_FILENO) >= 0;
  ::close(fd);
  return moved;
}

}  // namespace

util::log::StderrFile stderr_file() { return {&is_file, &reopen}; }

bool stderr_to_log_file(const std::string&) { return false; }

}  // namespace korvel::platform
