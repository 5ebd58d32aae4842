// Where the daemon and its local clients meet.
//
// The endpoint path (korvel.sock in the runtime folder) is never created as a
// file; only its text is used. Its name-based UUID names a Unix stream socket
// in the abstract namespace: every program that resolves the same folders
// reaches the same daemon, and daemons of different data folders never share
// a socket. Both ends refuse a peer of another user (see
// platform/local_socket.h).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>

#include "platform/local_socket.h"
#include "util/result.h"

namespace korvel::ipc {

// "korvel-" and the version-5 UUID (name space: ISO OIDs) of the endpoint
// path's text, lower-case hyphenated. Bytes of the path that are not UTF-8 are
// taken as U+FFFD; nothing else is changed (no case folding, no separator or
// canonical form), so paths that differ only in those give different names.
std::string ipc_pipe_name(const std::filesystem::path& endpoint);

// A client's open connection to a daemon. Owned by one task at a time;
// dropping it closes the socket.
class IpcConnection {
 public:
  IpcConnection(platform::LocalStream stream, std::filesystem::path endpoint)
      : stream_(std::move(stream)), endpoint_(std::move(endpoint)) {}

  platform::LocalStream& stream() { return stream_; }
  // The endpoint path it was opened for (not the socket name), for messages.
  const std::filesystem::path& endpoint() const { return endpoint_; }

 private:
  platform::LocalStream stream_;
  std::filesystem::path endpoint_;
};

// Opens the daemon's socket in exactly one attempt: no waiting for a daemon to
// appear, no retry, no time limit (callers that want to wait retry). Fails
// with "connecting to runner IPC at {socket name}" and the OS error (or the
// refusal of another user's listener) as cause.
boost::asio::awaitable<Result<IpcConnection>> ipc_connect(boost::asio::any_io_executor executor,
                                                          std::filesystem::path endpoint);

// The server's listening socket. Only the first instance can bind a name: a
// second daemon on the same data folder fails with "creating named pipe
// {socket name}" and the OS error ("Address already in use") as cause.
Result<platform::LocalListener> ipc_listen(boost::asio::any_io_executor executor,
                                           const std::filesystem::path& endpoint);

}  // namespace korvel::ipc
