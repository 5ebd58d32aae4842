// Windows' sockets are handles of the process: the candidates are walked as
// handle values, and getsockname answers only for sockets.
#include <winsock2.h>
#include <ws2tcpip.h>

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

// Handle values are multiples of four; a test server's process holds far
// fewer handles than this.
constexpr UINT_PTR kHighestHandle = 1 << 16;

template <class Match>
bool shut_matching(Match match, bool first_only) {
  bool found = false;
  for (UINT_PTR h = 4; h < kHighestHandle; h += 4) {
    const SOCKET s = static_cast<SOCKET>(h);
    sockaddr_storage local{}, peer{};
    int len = sizeof(local);
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    len = sizeof(peer);
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (!match(port_of(local), port_of(peer))) continue;
    ::shutdown(s, SD_BOTH);
    found = true;
    if (first_only) break;
  }
  return found;
}

}  // namespace

bool drop_connection(int local_port, int peer_port) {
  return shut_matching(
      [&](int local, int peer) { return local == local_port && peer == peer_port; }, true);
}

void drop_all_connections(int local_port) {
  shut_matching([&](int local, int) { return local == local_port; }, false);
}

// Windows has no SIGPIPE: a write to a closed connection fails with an error.
void ignore_sigpipe() {}

}  // namespace korvel::testing::fake
