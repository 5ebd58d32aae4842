// The state of a local stream and of a listener, as both systems' halves
// share it, and what the shared code (local_socket.cpp) asks of each half.
// Internal to platform/.
//
// A stream differs between the systems in the system's stream alone: a Unix
// stream socket on Linux, an overlapped named pipe instance on Windows. Asio
// gives both the same reading, writing and closing, so the line reading and
// the writers' queue are written once over that stream; connecting,
// listening, accepting, the non-waiting write and the half-close stay in the
// halves (local_socket_posix.cpp, local_socket_win.cpp).
#pragma once

#ifdef _WIN32
#include <boost/asio/windows/stream_handle.hpp>
#else
#include <sys/types.h>

#include <boost/asio/local/stream_protocol.hpp>

#include "platform/file_lock.h"
#endif
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "platform/line_buffer.h"
#include "platform/local_socket.h"
#include "util/async/mutex.h"
#include "util/result.h"

namespace korvel::platform {
namespace detail {

#ifdef _WIN32
using NativeStream = boost::asio::windows::stream_handle;

// Where the pipe's instances are made, and the instance the next client
// connects to: none after making it failed, until the next accept makes one.
struct NativeListener {
  boost::asio::any_io_executor executor;
  std::optional<NativeStream> current;
};
#else
using NativeStream = boost::asio::local::stream_protocol::socket;

// The bound socket, the lock file "<path>.lock" that keeps a second listener
// out while it lives, and which file the socket was bound to (its device and
// inode), so that only that file is removed at the end.
struct NativeListener {
  boost::asio::local::stream_protocol::acceptor acceptor;
  FileLock lock;
  dev_t dev;
  ino_t ino;
};
#endif

// Whether a read that failed with `ec` found the end of the stream (the peer
// closed its end) rather than an error. Each half's own.
bool is_stream_end(const boost::system::error_code& ec);

// The error of every write after one that was cut short.
Error broken_writer_error();

}  // namespace detail

struct LocalStream::Impl {
  Impl(detail::NativeStream s, PeerCredentials p) : stream(std::move(s)), peer(p) {}

  detail::NativeStream stream;
  PeerCredentials peer;

  detail::LineBuffer rbuf;
  size_t max_line = kDefaultMaxLine;
  bool eof = false;
  bool too_long = false;

  // Writers queue here (fairly) so each line goes out whole.
  async::Mutex<void> write_gate;
  std::atomic<bool> write_broken{false};
  // Set before the first byte is handed to the system: until then the
  // stream's buffer is empty (what Windows' try_write_line relies on).
  std::atomic<bool> written_any{false};
};

struct LocalListener::Impl {
  Impl(std::filesystem::path p, detail::NativeListener n)
      : path(std::move(p)), native(std::move(n)) {}
  // Each half's own: on Linux it removes the socket file.
  ~Impl();

  std::filesystem::path path;
  detail::NativeListener native;
  std::function<void(const PeerCredentials&)> on_refused;
};

}  // namespace korvel::platform
