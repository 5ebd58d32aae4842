// The daemon's control channel on Windows: a named pipe. The path a listener
// or a client is given is the pipe's name ("\\.\pipe\…"). Every instance is
// overlapped and served through the runtime's completion port (Asio's
// stream handles); the pipe admits the current user alone (an owner-only
// descriptor) and no remote client.
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "platform/asio_error.h"
#include "platform/line_buffer.h"
#include "platform/local_socket.h"
#include "platform/win_util.h"
#include "util/async/co_try.h"
#include "util/async/mutex.h"

namespace korvel::platform {

namespace asio = boost::asio;
using boost::system::error_code;
using PipeHandle = asio::windows::stream_handle;
using detail::kMaxReadChunk;
using detail::kMinReadChunk;
using detail::LineBuffer;

namespace {

// The pipe's buffers, each way.
constexpr DWORD kPipeBuffer = 64 * 1024;

// The ends of a pipe whose other end has gone: the end of the stream.
bool is_pipe_end(const error_code& ec) {
  if (ec == asio::error::eof) return true;
  if (ec.category() != boost::system::system_category()) return false;
  const auto code = static_cast<DWORD>(ec.value());
  return code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED || code == ERROR_NO_DATA;
}

// Registers `raw` with the runtime's completion port.
Result<PipeHandle> register_pipe(const asio::any_io_executor& executor, win::UniqueHandle raw) {
  PipeHandle pipe(executor);
  error_code ec;
  pipe.assign(raw.get(), ec);
  if (ec) return Err(asio_error(ec));
  raw.release();
  return pipe;
}

// One instance of the server's pipe, not yet connected.
Result<PipeHandle> create_instance(const asio::any_io_executor& executor, const std::wstring& name,
                                   bool first) {
  TRY_ASSIGN(win::OwnerOnly security, win::OwnerOnly::make());
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  if (first) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  win::UniqueHandle raw(::CreateNamedPipeW(
      name.c_str(), open_mode,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, security.attributes()));
  if (!raw.valid()) return Err(win::last_error());
  return register_pipe(executor, std::move(raw));
}

// Waits, through the completion port, until a client has connected to
// `pipe`. A client that came (and maybe went) before the wait counts.
// Cancellable: the pending connect is called off and the wait unwinds as
// operation_aborted.
asio::awaitable<error_code> wait_for_client(PipeHandle& pipe) {
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
      [&pipe](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        const HANDLE h = pipe.native_handle();
        asio::windows::overlapped_ptr op(
            pipe.get_executor(),
            [handler = std::move(handler)](error_code done, std::size_t) mutable {
              auto own_slot = asio::get_associated_cancellation_slot(handler);
              if (own_slot.is_connected()) own_slot.clear();
              std::move(handler)(done);
            });
        OVERLAPPED* overlapped = op.get();
        const BOOL connected = ::ConnectNamedPipe(h, overlapped);
        const DWORD err = connected ? ERROR_SUCCESS : ::GetLastError();
        if (!connected && err == ERROR_IO_PENDING) {
          if (slot.is_connected()) {
            slot.assign([h, overlapped](asio::cancellation_type) { ::CancelIoEx(h, overlapped); });
          }
          op.release();
          return;
        }
        if (connected || err == ERROR_PIPE_CONNECTED || err == ERROR_NO_DATA) {
          op.complete(error_code(), 0);
        } else {
          op.complete(error_code(static_cast<int>(err), boost::system::system_category()), 0);
        }
      },
      token);
  co_return ec;
}

Error broken_pipe_writer_error() {
  return Error("local socket unusable after an interrupted write");
}

}  // namespace

// ---------------------------------------------------------------------------
// LocalStream

struct LocalStream::Impl {
  Impl(PipeHandle p, PeerCredentials c) : pipe(std::move(p)), peer(c) {}

  PipeHandle pipe;
  PeerCredentials peer;

  LineBuffer rbuf;
  size_t max_line = kDefaultMaxLine;
  bool eof = false;
  bool too_long = false;

  // Writers queue here (fairly) so each line goes out whole.
  async::Mutex<void> write_gate;
  std::atomic<bool> write_broken{false};
};

LocalStream::LocalStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalStream::LocalStream(LocalStream&&) noexcept = default;
LocalStream& LocalStream::operator=(LocalStream&& other) noexcept {
  if (this != &other) {
    LocalStream old(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}
LocalStream::~LocalStream() {
  if (impl_) {
    error_code ec;
    impl_->pipe.close(ec);
  }
}

const PeerCredentials& LocalStream::peer() const { return impl_->peer; }
asio::any_io_executor LocalStream::executor() const { return impl_->pipe.get_executor(); }

// A handle belongs to one completion port for its life: the stream stays
// where it was made.
void LocalStream::move_to(const asio::any_io_executor&) {}

size_t LocalStream::max_line() const { return impl_->max_line; }
void LocalStream::set_max_line(size_t max_line) { impl_->max_line = max_line; }

namespace {

// One attempt at the client end of the pipe; ERROR_SUCCESS or the system's
// error in `err`. The server may identify this client, never act as it.
win::UniqueHandle open_client_end(const std::filesystem::path& path, DWORD& err) {
  win::UniqueHandle raw(::CreateFileW(
      path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
      FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  err = raw.valid() ? ERROR_SUCCESS : ::GetLastError();
  return raw;
}

// Succeeds when the process `pid` serving a pipe runs as the current user.
// A process of another user cannot be looked into (its token is closed to
// us): that is a refusal too.
Status check_server_user(ULONG pid) {
  auto refused = [pid](const std::string& why) {
    return Err(Error(fmt::format(
        "refusing the named pipe: its server (pid {}) does not run as the current user ({})", pid,
        why)));
  };
  win::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return refused(win::last_error().message());
  Result<std::wstring> theirs = win::process_sid_text(process.get());
  if (!theirs.ok()) return refused(theirs.error().message());
  Result<std::wstring> ours = win::process_sid_text(::GetCurrentProcess());
  if (!ours.ok()) return Err(std::move(ours).error());
  if (*theirs != *ours) return refused("another user's process");
  return {};
}

}  // namespace

asio::awaitable<Result<LocalStream>> LocalStream::connect(asio::any_io_executor executor,
                                                          const std::filesystem::path& path) {
  // One attempt: no wait for a busy pipe (ERROR_PIPE_BUSY, 231) or for one
  // to appear (ERROR_FILE_NOT_FOUND, 2).
  co_return co_await connect(std::move(executor), path, std::chrono::milliseconds(0));
}

asio::awaitable<Result<LocalStream>> LocalStream::connect(asio::any_io_executor executor,
                                                          const std::filesystem::path& path,
                                                          std::chrono::milliseconds busy_wait) {
  const auto give_up = std::chrono::steady_clock::now() + busy_wait;
  std::optional<asio::steady_timer> pause;
  win::UniqueHandle raw;
  while (true) {
    DWORD err = ERROR_SUCCESS;
    raw = open_client_end(path, err);
    if (raw.valid()) break;
    if (err != ERROR_PIPE_BUSY || std::chrono::steady_clock::now() >= give_up)
      co_return Err(win::error(err));
    // The listener makes its next instance right after handing one out; a
    // short pause, not WaitNamedPipeW, so that no thread of the runtime blocks.
    if (!pause) pause.emplace(executor);
    pause->expires_after(std::chrono::milliseconds(2));
    auto [ec] = co_await pause->async_wait(asio::as_tuple(asio::use_awaitable));
    detail::rethrow_cancellation(ec);
  }
  PeerCredentials peer;
  ULONG server_pid = 0;
  if (!::GetNamedPipeServerProcessId(raw.get(), &server_pid)) {
    co_return Err(win::last_error().context("identifying the server of the named pipe"));
  }
  peer.pid = static_cast<pid_t>(server_pid);
  // Before a byte is written: anyone who can compute the name can make an
  // instance of it (first, before the daemon starts, or beside the daemon's
  // where the descriptor lets them), and what a client writes is a request.
  CO_TRY(check_server_user(server_pid));
  auto pipe = register_pipe(executor, std::move(raw));
  if (!pipe.ok()) co_return Err(std::move(pipe).error());
  co_return LocalStream(std::make_unique<Impl>(std::move(*pipe), peer));
}

asio::awaitable<Result<std::optional<std::string>>> LocalStream::read_line() {
  std::shared_ptr<Impl> keep = impl_;
  Impl& s = *keep;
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

    CO_TRY(co_await fill(s));
  }
}

asio::awaitable<Status> LocalStream::fill(Impl& s) {
  LineBuffer& buf = s.rbuf;
  const size_t pending = buf.size();
  size_t want = std::clamp(pending, kMinReadChunk, kMaxReadChunk);
  if (!buf.reserve_free(want, kMinReadChunk, s.max_line + 1 + kMinReadChunk)) {
    co_return Err(read_budget_spent_error());
  }
  size_t room = s.max_line + 1 - std::min(pending, s.max_line);
  size_t chunk = std::min(buf.free(), std::max(room, kMinReadChunk));
  auto [ec, got] = co_await s.pipe.async_read_some(asio::buffer(buf.tail(), chunk),
                                                   asio::as_tuple(asio::use_awaitable));
  buf.commit(got);
  detail::rethrow_cancellation(ec);
  if (is_pipe_end(ec)) {
    s.eof = true;
  } else if (ec) {
    co_return Err(asio_error(ec));
  }
  co_return Status{};
}

asio::awaitable<Status> LocalStream::wait_for_data() {
  std::shared_ptr<Impl> keep = impl_;
  Impl& s = *keep;
  if (s.too_long) co_return Err(line_too_long_error(s.max_line));
  while (s.rbuf.size() == 0 && !s.eof) {
    CO_TRY(co_await fill(s));
  }
  co_return Status{};
}

asio::awaitable<void> LocalStream::discard_input() {
  std::shared_ptr<Impl> keep = impl_;
  Impl& s = *keep;
  s.rbuf.reset();
  std::array<char, 4096> scratch;
  while (!s.eof) {
    auto [ec, got] =
        co_await s.pipe.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    (void)got;
    detail::rethrow_cancellation(ec);
    if (ec) s.eof = true;  // an error ends the input as the end of the stream does
  }
}

size_t LocalStream::buffered() const { return impl_->rbuf.size(); }

bool LocalStream::line_ready() const {
  const Impl& s = *impl_;
  if (s.eof || s.too_long) return true;
  std::string_view pending = s.rbuf.filled();
  return pending.find('\n', s.rbuf.scanned()) != std::string_view::npos;
}

void LocalStream::set_read_budget(std::shared_ptr<ReadBudget> budget) {
  impl_->rbuf.set_budget(std::move(budget));
}

asio::awaitable<Status> LocalStream::write_line(std::string_view line) {
  co_return co_await write_bytes(line, true);
}

asio::awaitable<Status> LocalStream::write_part(std::string_view bytes) {
  co_return co_await write_bytes(bytes, false);
}

asio::awaitable<Status> LocalStream::write_bytes(std::string_view line, bool newline) {
  std::shared_ptr<Impl> keep = impl_;
  Impl& s = *keep;
  async::MutexGuard<void> gate = co_await s.write_gate.lock();
  if (s.write_broken) co_return Err(broken_pipe_writer_error());

  static constexpr char kNewline = '\n';
  std::array<asio::const_buffer, 2> buffers{asio::buffer(line.data(), line.size()),
                                            asio::buffer(&kNewline, newline ? 1 : 0)};
  auto [ec, written] =
      co_await asio::async_write(s.pipe, buffers, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // Unless nothing at all went out, the peer has part of a line: never let a
    // later line be glued onto it.
    if (written > 0 || ec != asio::error::operation_aborted) s.write_broken = true;
    detail::rethrow_cancellation(ec);
    co_return Err(asio_error(ec));
  }
  co_return Status{};
}

// A pipe cannot tell whether a write would finish at once, so every line
// takes write_line's way.
Result<bool> LocalStream::try_write_line(std::string_view) {
  if (impl_->write_broken) return Err(broken_pipe_writer_error());
  return false;
}

// A named pipe has no half-close: only closing the handle ends what the peer
// reads.
asio::awaitable<Status> LocalStream::shutdown_write() {
  co_return Err(win::error(ERROR_NOT_SUPPORTED));
}

Status check_socket_path(const std::filesystem::path&) { return {}; }

// ---------------------------------------------------------------------------
// LocalListener

struct LocalListener::Impl {
  Impl(asio::any_io_executor e, std::filesystem::path p, PipeHandle first)
      : executor(std::move(e)), path(std::move(p)), current(std::move(first)) {}
  asio::any_io_executor executor;
  std::filesystem::path path;
  // The instance the next client connects to; none after making it failed,
  // until the next accept makes one.
  std::optional<PipeHandle> current;
  std::function<void(const PeerCredentials&)> on_refused;
};

LocalListener::LocalListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalListener::LocalListener(LocalListener&&) noexcept = default;
LocalListener& LocalListener::operator=(LocalListener&&) noexcept = default;
LocalListener::~LocalListener() = default;

const std::filesystem::path& LocalListener::path() const { return impl_->path; }

void LocalListener::set_refusal_handler(std::function<void(const PeerCredentials&)> handler) {
  impl_->on_refused = std::move(handler);
}

Result<LocalListener> LocalListener::listen(asio::any_io_executor executor,
                                            const std::filesystem::path& path) {
  // The first instance claims the name: it fails while any pipe of that name
  // exists, in this process or another.
  TRY_ASSIGN(PipeHandle first, create_instance(executor, path.native(), true));
  return LocalListener(std::make_unique<Impl>(std::move(executor), path, std::move(first)));
}

asio::awaitable<Result<LocalStream>> LocalListener::accept() {
  Impl& l = *impl_;
  // A failure to make an instance is the caller's to retry (with a back-off):
  // each accept tries again, and the pipe serves again once one is made.
  if (!l.current) {
    auto made = create_instance(l.executor, l.path.native(), false);
    if (!made.ok()) {
      co_return Err(std::move(made).error().context("making the named pipe's next instance"));
    }
    l.current.emplace(std::move(*made));
  }
  const error_code ec = co_await wait_for_client(*l.current);
  detail::rethrow_cancellation(ec);
  if (ec) {
    // This instance cannot take a client any more: the next accept makes
    // another.
    l.current.reset();
    co_return Err(asio_error(ec));
  }
  PipeHandle connected = std::move(*l.current);
  l.current.reset();
  // The next instance is there before this one is handed out, so a client
  // finds one listening again as soon as possible. When it cannot be made,
  // the client that came is served all the same and the next accept tries.
  if (auto next = create_instance(l.executor, l.path.native(), false); next.ok()) {
    l.current.emplace(std::move(*next));
  }
  PeerCredentials peer;
  ULONG client_pid = 0;
  if (::GetNamedPipeClientProcessId(connected.native_handle(), &client_pid)) {
    peer.pid = static_cast<pid_t>(client_pid);
  }
  co_return LocalStream(std::make_unique<LocalStream::Impl>(std::move(connected), peer));
}

}  // namespace korvel::platform
