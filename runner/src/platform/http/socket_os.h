// The OS calls of the engine's socket handling (internal to the HTTP client).
//
// curl's sockets are opened and closed here, and watched through a duplicate
// that no child inherits. A duplicate outlives curl's own socket, so the number
// can come back as another socket: its identity tells the two apart.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <optional>

#ifdef _WIN32
#include "platform/http/socket_watch_win.h"
#else
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#endif

namespace korvel::platform::http::detail {

// curl's socket type: a descriptor on Linux, a SOCKET handle (64 bits) on
// Windows.
#ifdef _WIN32
using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle kNoSocket = ~SocketHandle{0};
#else
using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;
#endif

// What a socket is, beyond its number: the file (inode, device) on Linux; on
// Windows, which has no such identity for a socket, its type and local
// endpoint.
struct FileIdentity {
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The socket behind `fd`; nullopt when `fd` is not an open socket.
std::optional<FileIdentity> file_identity(SocketHandle fd);

// A duplicate of `fd` no child inherits; throws std::system_error when none can
// be made.
SocketHandle duplicate_descriptor(SocketHandle fd);

// A socket no child inherits, as curl asks for one; kNoSocket on failure.
SocketHandle open_socket(int family, int type, int protocol);

// Closes a socket; 0, or -1 on failure.
int close_descriptor(SocketHandle fd);

// What the engine waits on for readiness of curl's socket: a descriptor on
// Linux, a socket polled beside the loop on Windows (socket_watch_win.h).
#ifdef _WIN32
using WatchedSocket = PolledSocket;
#else
// On the engine's executor, type-erased: on a runtime's worker that is the
// io_context's own, which fits Asio's small-object buffer (a strand does not,
// and made two heap copies on every wait: for the tracked work and for running
// the handler).
using WatchedSocket = boost::asio::posix::stream_descriptor;
#endif

// Hands `own` (from duplicate_descriptor) to `watched`; on an error it stays
// the caller's to close.
void adopt_socket(WatchedSocket& watched, SocketHandle own, boost::system::error_code& ec);

}  // namespace korvel::platform::http::detail
