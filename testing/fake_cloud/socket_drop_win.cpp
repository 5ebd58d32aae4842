#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <optional>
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

struct SocketInfo {
  SOCKET s;
  int local;
  int peer;
};

std::optional<SocketInfo> connected(SOCKET s) {
  sockaddr_storage local{}, peer{};
  int len = sizeof local;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  len = sizeof peer;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;
  return SocketInfo{s, port_of(local), port_of(peer)};
}

// Connected sockets of this process. Windows lists no process's sockets, but
// a socket is a handle, and handle values are small multiples of four from the
// process's own table: each value up to well past the number of handles open
// is asked for its endpoints (which fails on anything that is not a socket).
std::vector<SocketInfo> connected_sockets() {
  DWORD count = 0;
  if (!::GetProcessHandleCount(::GetCurrentProcess(), &count)) count = 4096;
  const std::uintptr_t limit = 4 * (static_cast<std::uintptr_t>(count) * 2 + 1024);
  std::vector<SocketInfo> out;
  for (std::uintptr_t h = 4; h < limit; h += 4) {
    if (auto info = connected(static_cast<SOCKET>(h))) out.push_back(*info);
  }
  return out;
}

}  // namespace

bool drop_connection(int local_port, int peer_port) {
  for (const auto& s : connected_sockets()) {
    if (s.local == local_port && s.peer == peer_port) {
      ::shutdown(s.s, SD_BOTH);
      return true;
    }
  }
  return false;
}

void drop_all_connections(int local_port) {
  for (const auto& s : connected_sockets()) {
    // A worker may have closed the socket since the scan and the handle been
    // reused; look again right before cutting it.
    auto now = connected(s.s);
    if (s.local != local_port || !now || now->local != local_port) continue;
    ::shutdown(s.s, SD_BOTH);
  }
}

// Windows has no SIGPIPE: a reply to a closed connection is an error return.
void ignore_sigpipe() {}

}  // namespace korvel::testing::fake
