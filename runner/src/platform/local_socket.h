// Local stream sockets for the daemon's control channel.
//
// Unix stream sockets in the Linux abstract namespace: a name, not a file, so
// nothing is left behind when a daemon dies and no stale path blocks the next
// one. The abstract namespace has no file permissions, so both ends check the
// credentials of the other (SO_PEERCRED) and refuse a peer whose user differs
// from their own.
//
// Every descriptor is close-on-exec, so child processes never hold a
// connection open.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace korvel::platform {

// Who is at the other end, as the kernel recorded it when the connection was
// made (the client) or when the listener was set up (the server).
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Longest line read_line accepts by default, "\n" not counted.
inline constexpr size_t kDefaultMaxLine = 16 * 1024 * 1024;

// The error read_line gives for a line longer than the stream's limit.
Error line_too_long_error(size_t max_line);
bool is_line_too_long(const Error& error);

// One connected socket: a line reader and a line writer.
//
// Reading belongs to one task at a time. Writing may be shared: concurrent
// write_line calls are queued and each line goes out whole. Do not destroy or
// move a stream while an operation on it is pending.
class LocalStream {
 public:
  // Connects to the listener `name`, in one attempt: no waiting for a listener
  // to appear or for room in its queue (that fails with EAGAIN), no retry. It
  // completes without suspending. A listener run by another user is refused.
  // Failures are the bare OS error; callers add which endpoint it was.
  static boost::asio::awaitable<Result<LocalStream>> connect(boost::asio::any_io_executor executor,
                                                             std::string_view name);

  LocalStream(LocalStream&&) noexcept;
  LocalStream& operator=(LocalStream&&) noexcept;
  ~LocalStream();

  const PeerCredentials& peer() const;
  boost::asio::any_io_executor executor() const;

  // Reads the next line and returns it without its "\n" (a "\r" before it is
  // kept). Bytes after the last "\n" followed by the end of the stream are a last
  // line; the end of the stream with nothing pending gives std::nullopt. A line
  // longer than max_line() gives line_too_long_error without buffering more than
  // about that much, and every later read fails the same way. Cancellation of
  // this and the other waits here unwinds as operation_aborted, like the
  // runtime's own waits; a cancelled read loses no bytes: what arrived stays
  // for the next read.
  boost::asio::awaitable<Result<std::optional<std::string>>> read_line();
  size_t max_line() const;
  void set_max_line(size_t max_line);

  // Writes `line` followed by "\n". Lines of concurrent writers never mix. A
  // write that is cancelled or fails part-way leaves the stream unusable for
  // writing: later writes fail instead of sending a torn line.
  boost::asio::awaitable<Status> write_line(std::string_view line);

  // Half-close: after the queued writes, tells the peer no more data follows
  // (it reads the end of the stream); reading goes on.
  boost::asio::awaitable<Status> shutdown_write();

  struct Impl;

 private:
  friend class LocalListener;
  explicit LocalStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A listening socket.
class LocalListener {
 public:
  // Binds and listens on `name`. Fails with EADDRINUSE ("Address already in use
  // (os error 98)") while any socket of that name is bound, in this process or
  // another: so only the first instance can serve a name.
  static Result<LocalListener> listen(boost::asio::any_io_executor executor, std::string_view name);

  LocalListener(LocalListener&&) noexcept;
  LocalListener& operator=(LocalListener&&) noexcept;
  ~LocalListener();

  // Waits for the next client of our own user. A client of another user is
  // closed unserved, reported to the refusal handler, and the wait goes on.
  // Failures of the accept itself are the bare OS error.
  boost::asio::awaitable<Result<LocalStream>> accept();

  // Called (on the accepting task) with each refused peer, e.g. to log it.
  void set_refusal_handler(std::function<void(const PeerCredentials&)> handler);

  const std::string& name() const;

 private:
  struct Impl;
  explicit LocalListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::platform
