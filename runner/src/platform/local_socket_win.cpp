// The daemon's control channel on Windows: a named pipe. The path a listener
// or a client is given is the pipe's name ("\\.\pipe\…"). Every instance is
// overlapped and served through the runtime's completion port (Asio's
// stream handles); the pipe admits the current user alone (an owner-only
// descriptor) and no remote client. The line reading and writing are
// local_socket.cpp's.
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "platform/asio_error.h"
#include "platform/local_socket.h"
#include "platform/local_socket_impl.h"
#include "platform/win_util.h"
#include "util/async/co_try.h"

namespace korvel::platform {

namespace asio = boost::asio;
using boost::system::error_code;
using PipeHandle = detail::NativeStream;  // a pipe instance, overlapped

namespace {

// The pipe's buffers, each way.
constexpr DWORD kPipeBuffer = 64 * 1024;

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

}  // namespace

// ---------------------------------------------------------------------------
// LocalStream

// The ends of a pipe whose other end has gone: the end of the stream.
bool detail::is_stream_end(const error_code& ec) {
  if (ec == asio::error::eof) return true;
  if (ec.category() != boost::system::system_category()) return false;
  const auto code = static_cast<DWORD>(ec.value());
  return code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED || code == ERROR_NO_DATA;
}

// A handle belongs to one completion port for its life: the stream stays
// where it was made.
void LocalStream::move_to(const asio::any_io_executor&) {}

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

// A pipe cannot tell how much of its buffer the peer has yet to read, so
// only the first line of a stream goes at once: the buffer is then empty and
// takes a line shorter than itself whole, without waiting (the refusal of a
// client the daemon has no room for, written as it is accepted). Every other
// line takes write_line's way.
Result<bool> LocalStream::try_write_line(std::string_view line) {
  Impl& s = *impl_;
  if (s.write_broken) return Err(detail::broken_writer_error());
  if (s.written_any || line.size() + 1 > kPipeBuffer) return false;
  std::optional<async::MutexGuard<void>> gate = s.write_gate.try_lock();
  if (!gate) return false;
  std::string frame(line);
  frame += '\n';
  win::UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done.valid()) return false;
  s.written_any = true;
  OVERLAPPED op{};
  // The low bit keeps the completion off the runtime's port, which knows
  // nothing of this write.
  op.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(done.get()) | 1);
  DWORD n = 0;
  const HANDLE pipe = s.stream.native_handle();
  BOOL wrote = ::WriteFile(pipe, frame.data(), static_cast<DWORD>(frame.size()), &n, &op);
  if (!wrote && ::GetLastError() == ERROR_IO_PENDING) wrote = ::GetOverlappedResult(pipe, &op, &n, TRUE);
  if (!wrote || n != frame.size()) {
    s.write_broken = true;
    return Err(wrote ? Error("failed to write whole buffer") : win::last_error());
  }
  return true;
}

// A named pipe has no half-close: only closing the handle ends what the peer
// reads.
asio::awaitable<Status> LocalStream::shutdown_write() {
  co_return Err(win::error(ERROR_NOT_SUPPORTED));
}

Status check_socket_path(const std::filesystem::path&) { return {}; }

bool nobody_listens(const Error& connect_error) {
  const std::vector<std::string>& chain = connect_error.chain();
  return !chain.empty() && chain.back().ends_with(fmt::format("(os error {})", ERROR_FILE_NOT_FOUND));
}

// ---------------------------------------------------------------------------
// LocalListener

// Nothing to remove: a pipe's name goes with its last instance.
LocalListener::Impl::~Impl() = default;

Result<LocalListener> LocalListener::listen(asio::any_io_executor executor,
                                            const std::filesystem::path& path) {
  // The first instance claims the name: it fails while any pipe of that name
  // exists, in this process or another.
  TRY_ASSIGN(PipeHandle first, create_instance(executor, path.native(), true));
  return LocalListener(
      std::make_unique<Impl>(path, detail::NativeListener{std::move(executor), std::move(first)}));
}

asio::awaitable<Result<LocalStream>> LocalListener::accept() {
  Impl& l = *impl_;
  // A failure to make an instance is the caller's to retry (with a back-off):
  // each accept tries again, and the pipe serves again once one is made.
  if (!l.native.current) {
    auto made = create_instance(l.native.executor, l.path.native(), false);
    if (!made.ok()) {
      co_return Err(std::move(made).error().context("making the named pipe's next instance"));
    }
    l.native.current.emplace(std::move(*made));
  }
  const error_code ec = co_await wait_for_client(*l.native.current);
  detail::rethrow_cancellation(ec);
  if (ec) {
    // This instance cannot take a client any more. Its successor is made
    // before it goes, so that the pipe's name never lapses while the daemon
    // runs (a client would take that for no daemon); when it cannot be made,
    // the next accept tries again.
    auto next = create_instance(l.native.executor, l.path.native(), false);
    l.native.current.reset();
    if (next.ok()) l.native.current.emplace(std::move(*next));
    co_return Err(asio_error(ec));
  }
  PipeHandle connected = std::move(*l.native.current);
  l.native.current.reset();
  // The next instance is there before this one is handed out, so a client
  // finds one listening again as soon as possible. When it cannot be made,
  // the client that came is served all the same and the next accept tries.
  if (auto next = create_instance(l.native.executor, l.path.native(), false); next.ok()) {
    l.native.current.emplace(std::move(*next));
  }
  PeerCredentials peer;
  ULONG client_pid = 0;
  if (::GetNamedPipeClientProcessId(connected.native_handle(), &client_pid)) {
    peer.pid = static_cast<pid_t>(client_pid);
  }
  co_return LocalStream(std::make_unique<LocalStream::Impl>(std::move(connected), peer));
}

}  // namespace korvel::platform
