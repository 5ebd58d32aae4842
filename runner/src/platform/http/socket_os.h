// The OS calls of the engine's socket handling (internal to the HTTP client).
//
// curl's descriptors are opened and closed here, and watched through a
// close-on-exec duplicate. A duplicate outlives curl's own descriptor, so the
// number can come back as another file: its identity tells the two apart.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <optional>

#ifdef _WIN32
#include <boost/asio/ip/tcp.hpp>
#else
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#endif

namespace korvel::platform::http::detail {

struct FileIdentity {
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The file behind `fd`; nullopt when `fd` is not open.
std::optional<FileIdentity> file_identity(int fd);

// A close-on-exec duplicate of `fd`; throws std::system_error when none can be made.
int duplicate_descriptor(int fd);

// A close-on-exec socket, as curl asks for one; -1 on failure.
int open_socket(int family, int type, int protocol);

// Closes a descriptor; 0, or -1 with errno set.
int close_descriptor(int fd);

// What the engine waits on for readiness of curl's socket: a descriptor on
// Linux, a socket handle on Windows.
#ifdef _WIN32
using WatchedSocket = boost::asio::ip::tcp::socket;
#else
// On the engine's executor, type-erased: on a runtime's worker that is the
// io_context's own, which fits Asio's small-object buffer (a strand does not,
// and made two heap copies on every wait: for the tracked work and for running
// the handler).
using WatchedSocket = boost::asio::posix::stream_descriptor;
#endif

// Hands `own` (from duplicate_descriptor) to `watched`; on an error it stays
// the caller's to close.
void adopt_socket(WatchedSocket& watched, int own, boost::system::error_code& ec);

}  // namespace korvel::platform::http::detail
