// Where the daemon and its local clients meet.
//
// The endpoint path (korvel.sock in the runtime folder) is never created as a
// file; only its text is used. Its name-based UUID names the daemon's socket
// file, "korvel-<uuid>.sock": every program that resolves the same folders
// reaches the same daemon, and daemons of different data folders never share
// a socket. The file lies in a folder only the user can enter
// ($XDG_RUNTIME_DIR, or else the runtime folder, kept at mode 0700), so no
// other user can take the name first; both ends still refuse a peer of another
// user (see platform/local_socket.h).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/local_socket.h"
#include "util/result.h"

namespace korvel::ipc {

// "korvel-" and the version-5 UUID (name space: ISO OIDs) of the endpoint
// path's text, lower-case hyphenated. Bytes of the path that are not UTF-8 are
// taken as U+FFFD; nothing else is changed (no case folding, no separator or
// canonical form), so paths that differ only in those give different names.
std::string ipc_pipe_name(const std::filesystem::path& endpoint);

// The socket file for `endpoint`: ipc_pipe_name followed by ".sock", in
// `runtime_home` when given, else in the endpoint's own folder (the runtime
// folder). ipc_socket_file(endpoint) passes platform::runtime_home().
std::filesystem::path ipc_socket_file(const std::filesystem::path& endpoint,
                                      const std::optional<std::filesystem::path>& runtime_home);
std::filesystem::path ipc_socket_file(const std::filesystem::path& endpoint);

// The daemon's instance lock (held while it runs: one daemon per data folder)
// and its record (pid and socket file) beside the endpoint, in the data
// folder's runtime folder, which every program of the same folders finds
// whatever its $XDG_RUNTIME_DIR.
std::filesystem::path ipc_instance_lock_file(const std::filesystem::path& endpoint);
std::filesystem::path ipc_instance_file(const std::filesystem::path& endpoint);

struct DaemonInstance {
  std::optional<long> pid;
  std::optional<std::filesystem::path> socket;  // absolute
};
// Written atomically (mode 0600) by the daemon holding the lock.
Status write_daemon_instance(const std::filesystem::path& endpoint, const DaemonInstance& self);
// What the record says; empty members when it is missing or unreadable.
DaemonInstance read_daemon_instance(const std::filesystem::path& endpoint);

// The socket files a client tries, in order, each once: the one the daemon
// recorded, the runtime folder's, then ipc_socket_file(endpoint) (the
// $XDG_RUNTIME_DIR one). A daemon that was killed leaves its file behind, and
// a new one started with another $XDG_RUNTIME_DIR binds elsewhere: one stale
// file must not hide the daemon that runs. No path appears twice.
std::vector<std::filesystem::path> ipc_socket_candidates(const std::filesystem::path& endpoint);

// A client's open connection to a daemon. Owned by one task at a time;
// dropping it closes the socket.
class IpcConnection {
 public:
  IpcConnection(platform::LocalStream stream, std::filesystem::path endpoint)
      : stream_(std::move(stream)), endpoint_(std::move(endpoint)) {}

  platform::LocalStream& stream() { return stream_; }
  // The endpoint path it was opened for (not the socket file), for messages.
  const std::filesystem::path& endpoint() const { return endpoint_; }

 private:
  platform::LocalStream stream_;
  std::filesystem::path endpoint_;
};

// Opens the daemon's socket: one attempt at each candidate file that is there
// (ipc_socket_candidates), the first that answers wins; no waiting for a daemon
// to appear, no retry, no time limit (callers that want to wait retry). Fails
// with "connecting to runner IPC at {socket file}" and the OS error (or the
// refusal of another user's socket file or listener) as cause, for the first
// candidate that was there (the $XDG_RUNTIME_DIR one when none was).
boost::asio::awaitable<Result<IpcConnection>> ipc_connect(boost::asio::any_io_executor executor,
                                                          std::filesystem::path endpoint);

// The Windows build's daemon channel, defined by that build alone (Linux has
// no named pipe): "\\.\pipe\" followed by ipc_pipe_name(endpoint), which
// ipc_connect opens (no candidates; one attempt, save that a pipe busy for a
// moment is tried again for up to 5 seconds, and that an open which met a
// server it refuses, one not the daemon of these folders, opens once more)
// and ipc_listen serves ("creating named pipe {pipe}" when it cannot).
std::filesystem::path ipc_pipe_path(const std::filesystem::path& endpoint);

// What the daemon writes, as a 503 error reply, to a client it turns away
// because all its connections are taken, before it closes the connection.
inline constexpr std::string_view kTooManyClients =
    "the daemon refused the connection (too many local clients)";

// Whether `error`, from ipc_connect, says no more than that no daemon serves
// the folders: nothing listens at the pipe or socket file (or, on Linux, a
// file a daemon that died left). Every other failure has a reason the user
// must see: a refused server, another user's socket, a pipe busy for longer
// than the client waits.
bool daemon_absent(const Error& error);

// The refusal in the text of a failure, from its first word on: a client's of
// a server that is not the daemon of its folders (a pipe or socket another
// program or user made), or the daemon's of a client it turned away. Nothing
// when the text holds none.
std::optional<std::string_view> refusal_in(std::string_view text);

// The server's listening socket. The runtime folder is created (0700) when the
// socket goes there; $XDG_RUNTIME_DIR is used as it is. Only the first instance
// can bind a socket file: a second daemon on the same data folder fails with
// "creating named pipe {socket file}" and the OS error ("Address already in
// use") as cause. A socket file left by a daemon that died is replaced.
Result<platform::LocalListener> ipc_listen(boost::asio::any_io_executor executor,
                                           const std::filesystem::path& endpoint);

}  // namespace korvel::ipc
