// The socket drop's Linux half: the process's descriptors, from /proc.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "testing/fake_cloud/socket_drop.h"
#include "testing/fake_cloud/socket_drop_impl.h"

namespace korvel::testing::fake {

std::vector<detail::SocketInfo> detail::connected_sockets() {
  std::vector<SocketInfo> out;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return out;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    // getsockname fails on anything that is not a socket; no fstat, which would count
    // as a use of descriptors other threads may be closing.
    sockaddr_storage local{}, peer{};
    socklen_t len = sizeof(local);
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    len = sizeof(peer);
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    out.push_back({static_cast<int>(fd), port_of(local), port_of(peer)});
  }
  closedir(dir);
  return out;
}

std::optional<int> detail::local_port_now(NativeSocket sock) {
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  return port_of(local);
}

void detail::shut_down(NativeSocket sock) { ::shutdown(sock, SHUT_RDWR); }

void ignore_sigpipe() {
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    signal(SIGPIPE, SIG_IGN);
  }
}

}  // namespace korvel::testing::fake
