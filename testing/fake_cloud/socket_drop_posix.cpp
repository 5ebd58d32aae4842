#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdlib>
#include <vector>

#include "testing/fake_cloud/socket_drop.h"

namespace korvel::testing::fake {
namespace {

int port_of(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return -1;
}

// Connected sockets of this process as (fd, local port, peer port).
struct SocketInfo {
  int fd;
  int local;
  int peer;
};

std::vector<SocketInfo> connected_sockets() {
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

}  // namespace

bool drop_connection(int local_port, int peer_port) {
  for (const auto& s : connected_sockets()) {
    if (s.local == local_port && s.peer == peer_port) {
      ::shutdown(s.fd, SHUT_RDWR);
      return true;
    }
  }
  return false;
}

void drop_all_connections(int local_port) {
  for (const auto& s : connected_sockets()) {
    // A worker may have closed the descriptor since the scan and the number been reused;
    // look again right before cutting it.
    sockaddr_storage local{};
    socklen_t len = sizeof(local);
    if (s.local != local_port ||
        getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        port_of(local) != local_port)
      continue;
    ::shutdown(s.fd, SHUT_RDWR);
  }
}

void ignore_sigpipe() {
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    signal(SIGPIPE, SIG_IGN);
  }
}

}  // namespace korvel::testing::fake
