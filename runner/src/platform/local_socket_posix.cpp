#include <errno.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "platform/asio_error.h"
#include "platform/local_socket.h"
#include "platform/os_error.h"
#include "util/async/mutex.h"

namespace korvel::platform {

namespace asio = boost::asio;
using boost::system::error_code;
using Protocol = asio::local::stream_protocol;

namespace {

constexpr std::string_view kLineTooLongPrefix = "line longer than ";
constexpr size_t kMinReadChunk = 8192;
constexpr size_t kMaxReadChunk = 1024 * 1024;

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

// The address of `name` in the abstract namespace: a leading NUL, then the
// name's bytes; the length, not a terminator, marks its end.
Result<std::pair<sockaddr_un, socklen_t>> abstract_address(std::string_view name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.empty()) return Err(os_error(EINVAL));
  if (name.size() > sizeof(addr.sun_path) - 1) return Err(os_error(ENAMETOOLONG));
  std::copy(name.begin(), name.end(), addr.sun_path + 1);
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return std::pair{addr, len};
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

Error line_too_long_error(size_t max_line) {
  return Error::format("{}{} bytes", kLineTooLongPrefix, max_line);
}

bool is_line_too_long(const Error& error) {
  return error.message().starts_with(kLineTooLongPrefix);
}

// ---------------------------------------------------------------------------
// LocalStream

namespace {

// Bytes received but not yet returned as lines. Grows without zero-filling and
// remembers how far it has searched for "\n", so a long line costs one scan
// and a few copies rather than one of each per read.
class LineBuffer {
 public:
  std::string_view filled() const { return {data_.get(), len_}; }
  size_t scanned() const { return scanned_; }
  void set_scanned(size_t n) { scanned_ = n; }

  // Room for at least `n` more bytes at tail().
  void reserve_free(size_t n) {
    if (cap_ - len_ >= n) return;
    resize_to(std::max(cap_ * 2, len_ + n));
  }
  char* tail() { return data_.get() + len_; }
  size_t free() const { return cap_ - len_; }
  void commit(size_t n) { len_ += n; }

  // Removes and returns the first `n` bytes, dropping `skip` more after them.
  std::string take(size_t n, size_t skip) {
    std::string out(data_.get(), n);
    size_t drop = std::min(len_, n + skip);
    std::memmove(data_.get(), data_.get() + drop, len_ - drop);
    len_ -= drop;
    scanned_ = 0;
    // One huge line must not pin its memory for the life of the connection.
    if (cap_ > kKeepCapacity && len_ <= kMinReadChunk) resize_to(kMinReadChunk);
    return out;
  }

  void reset() {
    data_.reset();
    cap_ = len_ = scanned_ = 0;
  }

 private:
  static constexpr size_t kKeepCapacity = 64 * 1024;

  void resize_to(size_t cap) {
    auto bigger = std::make_unique_for_overwrite<char[]>(cap);
    if (len_ > 0) std::memcpy(bigger.get(), data_.get(), len_);
    data_ = std::move(bigger);
    cap_ = cap;
  }

  std::unique_ptr<char[]> data_;
  size_t cap_ = 0;
  size_t len_ = 0;
  size_t scanned_ = 0;
};

}  // namespace

struct LocalStream::Impl {
  Impl(Protocol::socket s, PeerCredentials p) : socket(std::move(s)), peer(p) {}

  Protocol::socket socket;
  PeerCredentials peer;

  LineBuffer rbuf;
  size_t max_line = kDefaultMaxLine;
  bool eof = false;
  bool too_long = false;

  // Writers queue here (fairly) so each line goes out whole.
  async::Mutex<void> write_gate;
  std::atomic<bool> write_broken{false};
};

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

LocalStream::LocalStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalStream::LocalStream(LocalStream&&) noexcept = default;
LocalStream& LocalStream::operator=(LocalStream&&) noexcept = default;
LocalStream::~LocalStream() = default;

const PeerCredentials& LocalStream::peer() const { return impl_->peer; }
asio::any_io_executor LocalStream::executor() const { return impl_->socket.get_executor(); }
size_t LocalStream::max_line() const { return impl_->max_line; }
void LocalStream::set_max_line(size_t max_line) { impl_->max_line = max_line; }

asio::awaitable<Result<LocalStream>> LocalStream::connect(asio::any_io_executor executor,
                                                          std::string_view name) {
  auto addr = abstract_address(name);
  if (!addr.ok()) co_return Err(std::move(addr).error());
  auto fd = new_socket();
  if (!fd.ok()) co_return Err(std::move(fd).error());

  // A Unix socket connects at once or not at all; a full accept queue gives
  // EAGAIN, which we report rather than wait on: one attempt, as promised.
  int rc;
  do {
    rc = ::connect(fd->get(), reinterpret_cast<const sockaddr*>(&addr->first), addr->second);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) co_return Err(last_os_error());

  auto peer = peer_of(fd->get());
  if (!peer.ok()) co_return Err(std::move(peer).error());
  auto same = check_same_user(*peer);
  if (!same.ok()) co_return Err(std::move(same).error());

  auto impl = adopt(std::move(executor), std::move(*fd), *peer);
  if (!impl.ok()) co_return Err(std::move(impl).error());
  co_return LocalStream(std::move(*impl));
}

asio::awaitable<Result<std::optional<std::string>>> LocalStream::read_line() {
  Impl& s = *impl_;
  LineBuffer& buf = s.rbuf;
  auto too_long = [&] {
    // Drop what was buffered: the rest of the stream cannot be framed anyway.
    s.too_long = true;
    buf.reset();
    return Err(line_too_long_error(s.max_line));
  };
  while (true) {
    if (s.too_long) co_return Err(line_too_long_error(s.max_line));

    std::string_view pending = buf.filled();
    size_t nl = pending.find('\n', buf.scanned());
    if (nl != std::string_view::npos) {
      if (nl > s.max_line) co_return too_long();
      co_return std::optional<std::string>(buf.take(nl, 1));
    }
    buf.set_scanned(pending.size());
    if (pending.size() > s.max_line) co_return too_long();

    if (s.eof) {
      if (pending.empty()) co_return std::optional<std::string>();
      co_return std::optional<std::string>(buf.take(pending.size(), 0));
    }

    // Reads grow with a long line so a big request costs few system calls, but
    // never go far past the limit: at most max_line + kMinReadChunk is held.
    size_t want = std::clamp(pending.size(), kMinReadChunk, kMaxReadChunk);
    buf.reserve_free(want);
    size_t room = s.max_line + 1 - pending.size();  // > 0: checked above
    size_t chunk = std::min(buf.free(), std::max(room, kMinReadChunk));
    auto [ec, got] = co_await s.socket.async_read_some(asio::buffer(buf.tail(), chunk),
                                                       asio::as_tuple(asio::use_awaitable));
    buf.commit(got);
    detail::rethrow_cancellation(ec);
    if (ec == asio::error::eof) {
      s.eof = true;
    } else if (ec) {
      co_return Err(asio_error(ec));
    }
  }
}

namespace {

Error broken_writer_error() { return Error("local socket unusable after an interrupted write"); }

}  // namespace

asio::awaitable<Status> LocalStream::write_line(std::string_view line) {
  Impl& s = *impl_;
  // Held until the line is out. Cancellation unwinds, here as in the waits
  // below, like every wait of the runtime.
  async::MutexGuard<void> gate = co_await s.write_gate.lock();
  if (s.write_broken) co_return Err(broken_writer_error());

  static constexpr char kNewline = '\n';
  std::array<asio::const_buffer, 2> buffers{asio::buffer(line.data(), line.size()),
                                            asio::buffer(&kNewline, 1)};
  auto [ec, written] =
      co_await asio::async_write(s.socket, buffers, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // Unless nothing at all went out, the peer has part of a line: never let a
    // later line be glued onto it.
    if (written > 0 || ec != asio::error::operation_aborted) s.write_broken = true;
    detail::rethrow_cancellation(ec);
    co_return Err(asio_error(ec));
  }
  co_return Status{};
}

asio::awaitable<Status> LocalStream::shutdown_write() {
  Impl& s = *impl_;
  async::MutexGuard<void> gate = co_await s.write_gate.lock();
  error_code ec;
  s.socket.shutdown(Protocol::socket::shutdown_send, ec);
  if (ec) co_return Err(asio_error(ec));
  co_return Status{};
}

// ---------------------------------------------------------------------------
// LocalListener

struct LocalListener::Impl {
  Impl(Protocol::acceptor a, std::string n) : acceptor(std::move(a)), name(std::move(n)) {}
  Protocol::acceptor acceptor;
  std::string name;
  std::function<void(const PeerCredentials&)> on_refused;
};

LocalListener::LocalListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalListener::LocalListener(LocalListener&&) noexcept = default;
LocalListener& LocalListener::operator=(LocalListener&&) noexcept = default;
LocalListener::~LocalListener() = default;

const std::string& LocalListener::name() const { return impl_->name; }

void LocalListener::set_refusal_handler(std::function<void(const PeerCredentials&)> handler) {
  impl_->on_refused = std::move(handler);
}

Result<LocalListener> LocalListener::listen(asio::any_io_executor executor, std::string_view name) {
  TRY_ASSIGN(auto addr, abstract_address(name));
  TRY_ASSIGN(Fd fd, new_socket());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr.first), addr.second) != 0) {
    return Err(last_os_error());
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return Err(last_os_error());

  Protocol::acceptor acceptor(std::move(executor));
  error_code ec;
  acceptor.assign(Protocol(), fd.get(), ec);
  if (ec) return Err(asio_error(ec));
  fd.release();
  return LocalListener(std::make_unique<Impl>(std::move(acceptor), std::string(name)));
}

asio::awaitable<Result<LocalStream>> LocalListener::accept() {
  Impl& l = *impl_;
  while (true) {
    // accept4 ourselves rather than Asio's accept, which cannot set
    // close-on-exec atomically: a child spawned in between would inherit the
    // connection.
    int raw = ::accept4(l.acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (raw < 0) {
      int err = errno;
      // ECONNABORTED: the client gave up while queued; not our failure.
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) co_return Err(os_error(err));
      auto [ec] = co_await l.acceptor.async_wait(Protocol::acceptor::wait_read,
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
    auto impl = adopt(l.acceptor.get_executor(), std::move(fd), *peer);
    if (!impl.ok()) co_return Err(std::move(impl).error());
    co_return LocalStream(std::move(*impl));
  }
}

}  // namespace korvel::platform
