// Local stream sockets for the daemon's control channel.
//
// Unix stream sockets bound to a socket file. The file sits in a folder only its
// user can enter, so no other user can take the name first (an abstract name
// could be bound by anyone) or reach the listener. Both ends still check the
// credentials of the other (SO_PEERCRED) and refuse a peer whose user differs
// from their own, and a client refuses a socket file owned by another user.
//
// Every descriptor is close-on-exec, so child processes never hold a
// connection open.
//
// On Windows the path is a named pipe's name ("\\.\pipe\…"): the listener
// keeps one overlapped instance waiting (the first made with the
// first-instance flag), every instance admits the current user alone (an
// owner-only descriptor) and no remote client, and a client opens the pipe in
// one attempt (ERROR_FILE_NOT_FOUND when nobody serves it, ERROR_PIPE_BUSY
// when its one waiting instance is taken). The peer's pid is the system's;
// its uid and gid stay 0. A pipe has no half-close (shutdown_write fails),
// try_write_line writes only a stream's first line at once (leaving every
// later one to write_line), and move_to keeps a
// stream where it is (a handle belongs to one completion port).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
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
  std::uint32_t uid = 0;  // the user id on Linux
  std::uint32_t gid = 0;
};

// Longest line read_line accepts by default, "\n" not counted.
inline constexpr size_t kDefaultMaxLine = 16 * 1024 * 1024;

// The error read_line gives for a line longer than the stream's limit.
Error line_too_long_error(size_t max_line);
bool is_line_too_long(const Error& error);

// A budget of bytes that the streams sharing it may buffer for lines not yet
// read whole (a server's bound on what all its clients can make it hold).
class ReadBudget {
 public:
  explicit ReadBudget(size_t limit) : limit_(limit) {}
  ReadBudget(const ReadBudget&) = delete;
  ReadBudget& operator=(const ReadBudget&) = delete;
  // False, and nothing taken, when `n` more would pass the limit.
  bool acquire(size_t n);
  void release(size_t n);
  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// The error read_line gives when the stream's budget cannot hold more.
Error read_budget_spent_error();
bool is_read_budget_spent(const Error& error);

// One connected socket: a line reader and a line writer.
//
// Reading belongs to one task at a time. Writing may be shared: concurrent
// write_line calls are queued and each line goes out whole. Do not destroy or
// move a stream while an operation on it is pending.
class LocalStream {
 public:
  // Connects to the listener at the socket file `path`, in one attempt: no
  // waiting for a listener to appear or for room in its queue (that fails with
  // EAGAIN), no retry. It completes without suspending. A socket file owned by
  // another user, or a listener run by one, is refused. Failures are the bare OS
  // error (ENOENT when no file is there, ECONNREFUSED when nobody listens on it);
  // callers add which endpoint it was.
  static boost::asio::awaitable<Result<LocalStream>> connect(boost::asio::any_io_executor executor,
                                                             const std::filesystem::path& path);
#ifdef _WIN32
  // connect(), tried again while the pipe is busy (ERROR_PIPE_BUSY: every
  // instance was taken at that moment, as when another client connected just
  // before the listener made its next instance), for at most `busy_wait`;
  // then the busy error. Any other failure is returned at once.
  static boost::asio::awaitable<Result<LocalStream>> connect(boost::asio::any_io_executor executor,
                                                             const std::filesystem::path& path,
                                                             std::chrono::milliseconds busy_wait);
#endif

  LocalStream(LocalStream&&) noexcept;
  LocalStream& operator=(LocalStream&&) noexcept;
  ~LocalStream();

  const PeerCredentials& peer() const;
  boost::asio::any_io_executor executor() const;

  // Moves the stream's waits to the context of `executor` when that is another
  // worker context of the same runtime: a listener's streams start on the
  // accepting task's context, and the task that serves one is then woken on
  // its own thread. Call it from that task before the stream is shared, while
  // no operation on it is pending. Where the move cannot be made the stream
  // stays usable where it was.
  void move_to(const boost::asio::any_io_executor& executor);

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

  // Completes once a byte of the next line is buffered, or the stream ended
  // (buffered() tells which); read_line then takes it. Cancellable like
  // read_line, losing nothing.
  boost::asio::awaitable<Status> wait_for_data();
  // Reads and drops whatever the peer sends until the end of the stream (or a
  // read error), for a connection whose input is no longer read as lines:
  // what is buffered is dropped first, and later bytes go through a small
  // scratch buffer, never the line buffer or its budget, so a peer that sends
  // without end holds no memory. Cancellable like read_line.
  boost::asio::awaitable<void> discard_input();
  // Bytes received and not yet returned as lines.
  size_t buffered() const;
  // True when read_line would complete without waiting for the peer.
  bool line_ready() const;
  // Charges what the stream buffers for its next line to `budget`; a read that
  // needs more room than the budget has left fails with
  // read_budget_spent_error (the bytes buffered so far stay).
  void set_read_budget(std::shared_ptr<ReadBudget> budget);

  // Writes `line` followed by "\n". Lines of concurrent writers never mix. A
  // write that is cancelled or fails part-way leaves the stream unusable for
  // writing: later writes fail instead of sending a torn line.
  boost::asio::awaitable<Status> write_line(std::string_view line);
  // Writes `line` followed by "\n" without waiting, when it can go out whole
  // at once: no other writer holds the stream, the peer has read everything
  // sent before, and the line is small (at most kInstantLineBytes). Then
  // true; otherwise nothing is written and false, for the caller to use
  // write_line (and whatever time limit it puts on that). Fails as write_line
  // does. A reply usually goes this way, with no timer armed and no task
  // started for it.
  static constexpr size_t kInstantLineBytes = 64 * 1024;
  Result<bool> try_write_line(std::string_view line);
  // Writes part of a line, for a line built while it is sent; the writer
  // must end it with write_line before another writer's line can follow.
  boost::asio::awaitable<Status> write_part(std::string_view bytes);

  // Half-close: after the queued writes, tells the peer no more data follows
  // (it reads the end of the stream); reading goes on.
  boost::asio::awaitable<Status> shutdown_write();

  struct Impl;

 private:
  friend class LocalListener;
  explicit LocalStream(std::unique_ptr<Impl> impl);
  boost::asio::awaitable<Status> write_bytes(std::string_view bytes, bool newline);
  // One read into the line buffer.
  static boost::asio::awaitable<Status> fill(Impl& s);
  // Shared with the operations in flight: a read or write whose task outlives
  // the stream (a timed-out branch, a runtime torn down mid-write) still
  // unwinds over live state. Destroying the stream closes the socket, which
  // ends those operations.
  std::shared_ptr<Impl> impl_;
};

// Whether the innermost cause of a failed connect says that nobody serves
// the endpoint: no socket file or pipe of that name; on Linux also a socket
// file nobody listens on (refused). A busy or refused pipe on Windows is
// somebody's.
bool nobody_listens(const Error& connect_error);

// Succeeds when nothing is at `path` or a socket is; otherwise names what is in
// the way ("… exists and is not a socket (a folder); remove it"): a listener
// cannot bind there, and nothing of ours would put such a thing there.
Status check_socket_path(const std::filesystem::path& path);

// A listening socket.
class LocalListener {
 public:
  // Binds and listens on the socket file `path`. Its folder must exist, belong
  // to the effective user and be closed to everybody else (mode 0700 or
  // stricter). Only the first instance can serve a path: while another listener
  // holds it (in this process or another) this fails with EADDRINUSE ("Address
  // already in use (os error 98)"). A socket file left behind by a listener
  // that died is removed, but only once a connect to it has failed; anything
  // else in the way (a file that is not a socket) is left alone and named
  // (see check_socket_path). Beside the socket a lock file "<path>.lock" is held for the
  // listener's life, so two instances starting at once cannot both decide the
  // file is stale. Dropping the listener removes its socket file.
  static Result<LocalListener> listen(boost::asio::any_io_executor executor,
                                      const std::filesystem::path& path);

  LocalListener(LocalListener&&) noexcept;
  LocalListener& operator=(LocalListener&&) noexcept;
  ~LocalListener();

  // Waits for the next client of our own user. A client of another user is
  // closed unserved, reported to the refusal handler, and the wait goes on.
  // Failures of the accept itself are the bare OS error.
  boost::asio::awaitable<Result<LocalStream>> accept();

  // Called (on the accepting task) with each refused peer, e.g. to log it.
  void set_refusal_handler(std::function<void(const PeerCredentials&)> handler);

  const std::filesystem::path& path() const;

 private:
  struct Impl;
  explicit LocalListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::platform
