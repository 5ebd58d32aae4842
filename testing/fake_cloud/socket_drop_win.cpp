// The socket drop's Windows half: the process's handles, tried as sockets.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "testing/fake_cloud/socket_drop.h"
#include "testing/fake_cloud/socket_drop_impl.h"

namespace korvel::testing::fake {
namespace {

std::optional<detail::SocketInfo> connected(SOCKET s) {
  sockaddr_storage local{}, peer{};
  int len = sizeof local;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  len = sizeof peer;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;
  return detail::SocketInfo{s, detail::port_of(local), detail::port_of(peer)};
}

}  // namespace

// Windows lists no process's sockets, but a socket is a handle, and handle
// values are small multiples of four from the process's own table: each value
// up to well past the number of handles open is asked for its endpoints
// (which fails on anything that is not a socket).
std::vector<detail::SocketInfo> detail::connected_sockets() {
  DWORD count = 0;
  if (!::GetProcessHandleCount(::GetCurrentProcess(), &count)) count = 4096;
  const std::uintptr_t limit = 4 * (static_cast<std::uintptr_t>(count) * 2 + 1024);
  std::vector<SocketInfo> out;
  for (std::uintptr_t h = 4; h < limit; h += 4) {
    if (auto info = connected(static_cast<SOCKET>(h))) out.push_back(*info);
  }
  return out;
}

std::optional<int> detail::local_port_now(NativeSocket sock) {
  auto now = connected(sock);
  if (!now) return std::nullopt;
  return now->local;
}

void detail::shut_down(NativeSocket sock) { ::shutdown(sock, SD_BOTH); }

// Windows has no SIGPIPE: a reply to a closed connection is an error return.
void ignore_sigpipe() {}

}  // namespace korvel::testing::fake
