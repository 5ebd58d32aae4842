// The local socket's Linux half: Unix stream sockets bound to a socket file,
// the peer's credentials (SO_PEERCRED), the stale file's removal and the
// non-waiting write. The line reading and writing are local_socket.cpp's.
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "platform/asio_error.h"
#include "platform/file_lock.h"
#include "platform/local_socket.h"
#include "platform/local_socket_impl.h"
#include "platform/os_error.h"
#include "util/async/co_try.h"
#include "util/async/mutex.h"
#include "util/async/runtime_home.h"

namespace korvel::platform {

namespace asio = boost::asio;
using boost::system::error_code;
using Protocol = asio::local::stream_protocol;

namespace {

// Owns a raw descriptor until it is handed to an Asio object.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The address of the socket file `path`. sun_path holds 107 bytes; a longer
// path is reached through an O_PATH descriptor of its folder as
// "/proc/self/fd/N/<file name>" (`dir` keeps that descriptor open while the
// address is used).
struct SocketAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
  std::optional<Fd> dir;
};

Result<SocketAddress> socket_address(const std::filesystem::path& path) {
  SocketAddress out;
  out.addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || !path.has_filename()) return Err(os_error(EINVAL));
  if (text.find('\0') != std::string::npos) return Err(os_error(EINVAL));
  std::string target = text;
  if (target.size() > sizeof(out.addr.sun_path) - 1) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    int raw = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (raw < 0) return Err(last_os_error());
    out.dir.emplace(raw);
    target = fmt::format("/proc/self/fd/{}/{}", raw, path.filename().native());
    if (target.size() > sizeof(out.addr.sun_path) - 1) return Err(os_error(ENAMETOOLONG));
  }
  std::copy(target.begin(), target.end(), out.addr.sun_path);
  out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.size() + 1);
  return out;
}

Result<Fd> new_socket() {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return Err(last_os_error());
  return fd;
}

Result<PeerCredentials> peer_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Err(last_os_error());
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

}  // namespace

// ---------------------------------------------------------------------------
// LocalStream

bool detail::is_stream_end(const error_code& ec) { return ec == asio::error::eof; }

namespace {

// Wraps a connected descriptor whose peer has been checked: registers it with
// the event loop.
Result<std::unique_ptr<LocalStream::Impl>> adopt(asio::any_io_executor executor, Fd fd,
                                                 PeerCredentials peer) {
  Protocol::socket socket(std::move(executor));
  error_code ec;
  socket.assign(Protocol(), fd.get(), ec);
  if (ec) return Err(asio_error(ec));
  fd.release();
  // Mark the descriptor non-blocking up front: Asio otherwise flips that flag
  // on the first operation, which would race between a reader and a writer on
  // different threads.
  socket.native_non_blocking(true, ec);
  if (ec) return Err(asio_error(ec));
  return std::make_unique<LocalStream::Impl>(std::move(socket), peer);
}

Status check_same_user(const PeerCredentials& peer) {
  uid_t own = ::geteuid();
  if (peer.uid == own) return {};
  return Err(Error::format("refusing local socket peer of uid {} (pid {}); expected uid {}",
                           peer.uid, peer.pid, own));
}

}  // namespace

void LocalStream::move_to(const asio::any_io_executor& executor) {
  Protocol::socket& socket = impl_->stream;
  auto& own = asio::query(socket.get_executor(), asio::execution::context);
  if (!socket.is_open() ||
      !async::detail::sibling_contexts(own, asio::query(executor, asio::execution::context))) {
    return;
  }
  error_code ec;
  const int fd = socket.release(ec);
  if (ec) return;
  Protocol::socket moved(executor);
  moved.assign(Protocol(), fd, ec);
  if (!ec) moved.native_non_blocking(true, ec);  // as adopt() does, before any operation
  if (ec) {
    socket.assign(Protocol(), fd, ec);
    if (!ec) socket.native_non_blocking(true, ec);
    return;
  }
  socket = std::move(moved);
}

namespace {

// A socket file of another user is not a daemon of ours, whoever listens on it.
Status check_socket_file(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Err(last_os_error());
  uid_t own = ::geteuid();
  if (st.st_uid != own) {
    return Err(Error::format("refusing socket file {} owned by uid {}; expected uid {}",
                             path.native(), st.st_uid, own));
  }
  return {};
}

// One connect attempt of `fd`: 0, or the errno it failed with.
int connect_once(const Fd& fd, const SocketAddress& addr) {
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr.addr), addr.len);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

}  // namespace

asio::awaitable<Result<LocalStream>> LocalStream::connect(asio::any_io_executor executor,
                                                          const std::filesystem::path& path) {
  auto addr = socket_address(path);
  if (!addr.ok()) co_return Err(std::move(addr).error());
  auto owner = check_socket_file(path);
  if (!owner.ok()) co_return Err(std::move(owner).error());

  // A Unix socket connects at once or not at all; a full accept queue gives
  // EAGAIN, which we report rather than wait on: one attempt, as promised.
  auto fd = new_socket();
  if (!fd.ok()) co_return Err(std::move(fd).error());
  if (int err = connect_once(*fd, *addr); err != 0) co_return Err(os_error(err));

  auto peer = peer_of(fd->get());
  if (!peer.ok()) co_return Err(std::move(peer).error());
  auto same = check_same_user(*peer);
  if (!same.ok()) co_return Err(std::move(same).error());

  auto impl = adopt(std::move(executor), std::move(*fd), *peer);
  if (!impl.ok()) co_return Err(std::move(impl).error());
  co_return LocalStream(std::move(*impl));
}

Result<bool> LocalStream::try_write_line(std::string_view line) {
  Impl& s = *impl_;
  if (line.size() >= kInstantLineBytes) return false;
  std::optional<async::MutexGuard<void>> gate = s.write_gate.try_lock();
  if (!gate) return false;
  if (s.write_broken) return Err(detail::broken_writer_error());
  const int fd = s.stream.native_handle();
  // Bytes sent before and not yet read by the peer: with none, the socket's
  // buffer takes a small line whole, so a send never stops part-way.
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued != 0) return false;
  static char newline = '\n';
  std::array<iovec, 2> parts{iovec{const_cast<char*>(line.data()), line.size()},
                             iovec{&newline, 1}};
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = parts.size();
  const ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  if (sent < 0) {
    const int err = errno;
    s.write_broken = true;
    return Err(os_error(err));
  }
  if (static_cast<size_t>(sent) != line.size() + 1) {
    // Not expected with an empty queue; the peer has part of a line, so no
    // later line may follow it.
    s.write_broken = true;
    return Err(Error::format("sent {} of a {}-byte line", sent, line.size() + 1));
  }
  return true;
}

asio::awaitable<Status> LocalStream::shutdown_write() {
  std::shared_ptr<Impl> keep = impl_;
  Impl& s = *keep;
  async::MutexGuard<void> gate = co_await s.write_gate.lock();
  error_code ec;
  s.stream.shutdown(Protocol::socket::shutdown_send, ec);
  if (ec) co_return Err(asio_error(ec));
  co_return Status{};
}

// ---------------------------------------------------------------------------
// LocalListener

LocalListener::Impl::~Impl() {
  // Remove the socket file while the lock still keeps a next listener out,
  // and only if it is still the one we bound.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && st.st_dev == native.dev && st.st_ino == native.ino) {
    ::unlink(path.c_str());
  }
}

namespace {

// The folder of a socket file must keep every other user out: they could
// otherwise replace the file or connect to it.
Status check_private_folder(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return Err(last_os_error());
  if (!S_ISDIR(st.st_mode)) return Err(os_error(ENOTDIR));
  uid_t own = ::geteuid();
  if (st.st_uid != own || (st.st_mode & 077) != 0) {
    return Err(Error::format(
        "socket folder {} must belong to uid {} and be closed to other users (it has uid {}, "
        "mode {:04o})",
        folder.native(), own, st.st_uid, st.st_mode & 07777));
  }
  return {};
}

// What is at `path` before we bind: nothing, a socket nobody answers on
// (removed), a socket somebody answers on (EADDRINUSE), or something else in
// the way, named so that the user knows what to remove.
Status clear_stale_socket(const std::filesystem::path& path, const SocketAddress& addr) {
  TRY(check_socket_path(path));
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Err(last_os_error());
  }
  TRY_ASSIGN(Fd probe, new_socket());
  // Only a refused connect proves nobody listens: success, or EAGAIN (a full
  // queue), means a listener is there.
  if (connect_once(probe, addr) != ECONNREFUSED) return Err(os_error(EADDRINUSE));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err(last_os_error());
  return {};
}

}  // namespace

bool nobody_listens(const Error& connect_error) {
  const std::vector<std::string>& chain = connect_error.chain();
  if (chain.empty()) return false;
  for (int err : {ENOENT, ECONNREFUSED}) {
    if (chain.back().ends_with(fmt::format("(os error {})", err))) return true;
  }
  return false;
}

Status check_socket_path(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Err(last_os_error());
  }
  if (S_ISSOCK(st.st_mode)) return {};
  std::string what = "something else";
  if (S_ISREG(st.st_mode)) {
    what = "a regular file";
  } else if (S_ISDIR(st.st_mode)) {
    what = "a folder";
  } else if (S_ISLNK(st.st_mode)) {
    struct stat target;
    what = ::stat(path.c_str(), &target) != 0 ? "a dangling symbolic link" : "a symbolic link";
  } else if (S_ISFIFO(st.st_mode)) {
    what = "a named pipe";
  }
  return Err(Error::format("{} exists and is not a socket ({}); remove it", path.native(), what));
}

Result<LocalListener> LocalListener::listen(asio::any_io_executor executor,
                                            const std::filesystem::path& path) {
  TRY_ASSIGN(auto addr, socket_address(path));
  TRY(check_private_folder(path));

  std::filesystem::path lock_path = path;
  lock_path += ".lock";
  TRY_ASSIGN(FileLock lock, FileLock::open(lock_path));
  TRY_ASSIGN(bool taken, lock.try_lock());
  if (!taken) return Err(os_error(EADDRINUSE));
  TRY(clear_stale_socket(path, addr));

  TRY_ASSIGN(Fd fd, new_socket());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr.addr), addr.len) != 0) {
    return Err(last_os_error());
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Err(last_os_error());
  auto remove_on_failure = [&] { ::unlink(path.c_str()); };
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    Error e = last_os_error();
    remove_on_failure();
    return Err(std::move(e));
  }

  Protocol::acceptor acceptor(std::move(executor));
  error_code ec;
  acceptor.assign(Protocol(), fd.get(), ec);
  if (ec) {
    remove_on_failure();
    return Err(asio_error(ec));
  }
  fd.release();
  return LocalListener(std::make_unique<Impl>(
      path, detail::NativeListener{std::move(acceptor), std::move(lock), st.st_dev, st.st_ino}));
}

asio::awaitable<Result<LocalStream>> LocalListener::accept() {
  Impl& l = *impl_;
  while (true) {
    // accept4 ourselves rather than Asio's accept, which cannot set
    // close-on-exec atomically: a child spawned in between would inherit the
    // connection.
    int raw = ::accept4(l.native.acceptor.native_handle(), nullptr, nullptr,
                        SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (raw < 0) {
      int err = errno;
      // ECONNABORTED: the client gave up while queued; not our failure.
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) co_return Err(os_error(err));
      auto [ec] = co_await l.native.acceptor.async_wait(Protocol::acceptor::wait_read,
                                                        asio::as_tuple(asio::use_awaitable));
      detail::rethrow_cancellation(ec);
      if (ec) co_return Err(asio_error(ec));
      continue;
    }
    Fd fd(raw);

    auto peer = peer_of(fd.get());
    if (!peer.ok()) continue;  // the client is already gone
    if (!check_same_user(*peer).ok()) {
      if (l.on_refused) l.on_refused(*peer);
      continue;  // fd closes here: the client reads the end of the stream
    }
    auto impl = adopt(l.native.acceptor.get_executor(), std::move(fd), *peer);
    if (!impl.ok()) co_return Err(std::move(impl).error());
    co_return LocalStream(std::move(*impl));
  }
}

}  // namespace korvel::platform
