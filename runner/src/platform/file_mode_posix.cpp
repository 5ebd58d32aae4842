#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_mode.h"
#include "platform/os_error.h"

namespace korvel::platform {

std::optional<Narrowed> narrow_to_owner(const std::filesystem::path& path) {
  struct stat st;
  // Looked at before opening: opening a FIFO or a device is not harmless.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if ((st.st_mode & 077) == 0) return std::nullopt;
  // The change goes through a descriptor, so it reaches the file that was
  // looked at even if the name is replaced meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const auto mode = static_cast<unsigned>(st.st_mode & 07777);
    return Narrowed{mode, owner_part(mode), Err(last_os_error())};
  }
  const auto looked_at = static_cast<unsigned>(st.st_mode & 07777);
  Narrowed out{looked_at, owner_part(looked_at), {}};
  if (::fstat(fd, &st) != 0) {
    out.changed = Err(last_os_error());
  } else if (!S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) {
    ::close(fd);
    return std::nullopt;
  } else {
    out.old_mode = static_cast<unsigned>(st.st_mode & 07777);
    out.new_mode = owner_part(out.old_mode);
    if (::fchmod(fd, static_cast<mode_t>(out.new_mode)) != 0) out.changed = Err(last_os_error());
  }
  ::close(fd);
  return out;
}

std::optional<unsigned> owner_mode(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return owner_part(static_cast<unsigned>(st.st_mode & 07777));
}

}  // namespace korvel::platform
