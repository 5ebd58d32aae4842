// What the socket drop's shared code (socket_drop.cpp) asks of each system's
// half (socket_drop_posix.cpp, socket_drop_win.cpp): finding this process's
// connected sockets, looking one up again, and cutting it.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <optional>
#include <vector>

namespace korvel::testing::fake::detail {

// What the system's socket() gives: a descriptor, or a SOCKET handle on
// Windows.
using NativeSocket = decltype(::socket(0, 0, 0));

// A connected socket of this process, with its local and its peer's port.
struct SocketInfo {
  NativeSocket socket;
  int local;
  int peer;
};

// The port of an IPv4 or IPv6 address; -1 for any other.
int port_of(const sockaddr_storage& addr);

// The connected sockets of this process.
std::vector<SocketInfo> connected_sockets();

// The local port `sock` has now, looked up again right before it is cut:
// a worker may have closed it since the scan and the number been reused.
// Nothing when it is no longer a socket the half would list.
std::optional<int> local_port_now(NativeSocket sock);

// Shuts down both directions of `sock`.
void shut_down(NativeSocket sock);

}  // namespace korvel::testing::fake::detail
