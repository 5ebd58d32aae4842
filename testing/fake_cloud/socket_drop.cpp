// The socket drop's shared part: which of the process's connected sockets
// to cut. Each half (socket_drop_posix.cpp, socket_drop_win.cpp) lists them
// and cuts them (socket_drop_impl.h).
#include "testing/fake_cloud/socket_drop.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#endif

#include "testing/fake_cloud/socket_drop_impl.h"

namespace korvel::testing::fake {

int detail::port_of(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return -1;
}

bool drop_connection(int local_port, int peer_port) {
  for (const auto& s : detail::connected_sockets()) {
    if (s.local == local_port && s.peer == peer_port) {
      detail::shut_down(s.socket);
      return true;
    }
  }
  return false;
}

void drop_all_connections(int local_port) {
  for (const auto& s : detail::connected_sockets()) {
    if (s.local != local_port || detail::local_port_now(s.socket) != local_port) continue;
    detail::shut_down(s.socket);
  }
}

}  // namespace korvel::testing::fake
