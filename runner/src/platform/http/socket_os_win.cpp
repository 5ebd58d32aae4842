/*
 * Provides the engine's socket calls on Winsock. A socket's identity is packed into two integers,
 * so that a handle number can be told apart from a later socket that reuses it. Duplicates and new
 * sockets are both created overlapped and not inheritable.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <system_error>

#include "platform/http/socket_os.h"

namespace korvel::platform::http::detail {

std::optional<FileIdentity> file_identity(SocketHandle fd) {
  const auto s = static_cast<SOCKET>(fd);
  int type = 0;
  int len = sizeof type;
  if (::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) != 0)
    return std::nullopt;
  FileIdentity id;
  // Type, family and port occupy separate bits: a stream socket (1) on AF_INET (2) with local port
  // 50000 (0xC350) gives 0x10002C350.
  id.inode = static_cast<std::uint64_t>(type) << 32;
  sockaddr_storage addr{};
  int addr_len = sizeof addr;
  // A socket not bound yet has no endpoint: its type alone is what it is.
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0) return id;
  id.inode |= static_cast<std::uint64_t>(addr.ss_family) << 16;
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    id.inode |= ntohs(in.sin_port);
    id.device = ntohl(in.sin_addr.s_addr);
  } else if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    id.inode |= ntohs(in6.sin6_port);
    std::uint64_t halves[2];
    std::memcpy(halves, &in6.sin6_addr, sizeof halves);
    // Folds 16 address bytes into 8. Without the multiplication, two equal halves would cancel to
    // zero and swapped halves would give the same value.
    id.device = halves[0] ^ (halves[1] * 0x9e3779b97f4a7c15ull);
  }
  return id;
}

SocketHandle duplicate_descriptor(SocketHandle fd) {
  // Filled for the process named in the call, here this one; the FROM_PROTOCOL_INFO arguments
  // below make WSASocketW take family, type and protocol from it.
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(static_cast<SOCKET>(fd), ::GetCurrentProcessId(), &info) != 0) {
    throw std::system_error(::WSAGetLastError(), std::system_category(), "WSADuplicateSocketW");
  }
  const SOCKET own = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info,
                                  0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (own == INVALID_SOCKET)
    throw std::system_error(::WSAGetLastError(), std::system_category(), "WSASocketW");
  return own;
}

SocketHandle open_socket(int family, int type, int protocol) {
  // Not inherited, like every handle of ours: a child must not hold a live
  // connection open.
  const SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(s);
}

int close_descriptor(SocketHandle fd) {
  return ::closesocket(static_cast<SOCKET>(fd)) == 0 ? 0 : -1;
}

// If `watched` still holds a socket, assign reports already_open and does not take `own`.
void adopt_socket(WatchedSocket& watched, SocketHandle own, boost::system::error_code& ec) {
  watched.assign(own, ec);
}

}  // namespace korvel::platform::http::detail
