#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/http/socket_os.h"

namespace korvel::platform::http::detail {

std::optional<FileIdentity> file_identity(SocketHandle fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_dev)};
}

SocketHandle duplicate_descriptor(SocketHandle fd) {
  // Close-on-exec, like every descriptor of ours: a child started by any other
  // means must not inherit a live connection.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) throw std::system_error(errno, std::generic_category(), "dup");
  return own;
}

SocketHandle open_socket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

int close_descriptor(SocketHandle fd) { return ::close(fd); }

void adopt_socket(WatchedSocket& watched, SocketHandle own, boost::system::error_code& ec) {
  watched.assign(own, ec);
}

}  // namespace korvel::platform::http::detail
