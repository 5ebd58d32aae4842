#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "ipc/endpoint.h"
#include "platform/file_lock.h"
#include "util/path_text.h"

namespace korvel::ipc {

namespace {

// Whether some process holds the instance lock now. A probe that takes it
// lets it go at once; it can only be taken when no daemon runs, and then the
// pipe's server is not ours anyway.
bool instance_lock_held(const std::filesystem::path& endpoint) {
  // Opening would make the file: no daemon has ever held one that is missing.
  std::error_code missing;
  if (!std::filesystem::exists(ipc_instance_lock_file(endpoint), missing)) return false;
  Result<platform::FileLock> lock = platform::FileLock::open(ipc_instance_lock_file(endpoint));
  if (!lock.ok()) return false;
  Result<bool> taken = lock->try_lock();
  if (!taken.ok()) return false;
  if (*taken) lock->unlock();
  return !*taken;
}

// Succeeds when the process serving the pipe is the daemon of these folders:
// the one their instance record names while the instance lock is held (the
// daemon takes the lock and writes the record before it makes its pipe).
// Anything else that made an instance of the pipe's name, first or beside the
// daemon's, gets no request.
Status check_pipe_server(const std::filesystem::path& endpoint, const std::filesystem::path& pipe,
                         long server_pid) {
  const std::optional<long> recorded = read_daemon_instance(endpoint).pid;
  if (recorded == server_pid && instance_lock_held(endpoint)) return {};
  const std::string folders = util::path_to_utf8(endpoint.parent_path().parent_path());
  const std::string daemon = recorded
                                 ? fmt::format("the daemon of these folders is pid {}", *recorded)
                                 : std::string("no daemon of these folders is recorded");
  return Err(Error(fmt::format(
      "refusing the named pipe {}: its server (pid {}) is not the korvel daemon of {} ({}); "
      "nothing was sent to it",
      util::path_to_utf8(pipe), server_pid, folders, daemon)));
}

// Opens the client end of the daemon's pipe. The pipe's name exists only
// while an instance of it does: a daemon that holds its folders but has no
// instance at the moment (starting, or between two instances) is waited for
// up to `wait`, as a busy pipe is, rather than taken for no daemon.
boost::asio::awaitable<Result<platform::LocalStream>> open_daemon_pipe(
    boost::asio::any_io_executor executor, const std::filesystem::path& endpoint,
    const std::filesystem::path& pipe, std::chrono::milliseconds wait) {
  const auto give_up = std::chrono::steady_clock::now() + wait;
  std::optional<boost::asio::steady_timer> pause;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    auto stream = co_await platform::LocalStream::connect(
        executor, pipe, std::max(left, std::chrono::milliseconds(0)));
    if (stream.ok() || !daemon_absent(stream.error()) || !instance_lock_held(endpoint)) {
      co_return stream;
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      const std::optional<long> recorded = read_daemon_instance(endpoint).pid;
      co_return Err(Error(fmt::format(
          "the daemon of these folders ({}) runs but its named pipe had no instance for {} ms",
          recorded ? fmt::format("pid {}", *recorded) : std::string("pid not recorded"),
          wait.count())));
    }
    if (!pause) pause.emplace(executor);
    pause->expires_after(std::chrono::milliseconds(10));
    auto [ec] = co_await pause->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::operation_aborted) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }
}

}  // namespace

std::filesystem::path ipc_pipe_path(const std::filesystem::path& endpoint) {
  return util::path_from_utf8("\\\\.\\pipe\\" + ipc_pipe_name(endpoint));
}

boost::asio::awaitable<Result<IpcConnection>> ipc_connect(boost::asio::any_io_executor executor,
                                                          std::filesystem::path endpoint) {
  const std::filesystem::path pipe = ipc_pipe_path(endpoint);
  // One pipe instance listens at a time: a client that comes while another
  // has just taken it finds the pipe busy until the daemon has made the next.
  // That is a moment, not a refusal, and so is a running daemon's pipe with no
  // instance at all; a daemon whose pipe stays busy or missing longer than the
  // bound is reported as unreachable, with the reason.
  constexpr std::chrono::milliseconds kBusyWait{5000};
  // Which waiting instance an open meets is the system's choice: one that
  // met another program's instance (made beside the daemon's) opens once
  // more, since the daemon's own may be free by then. The refused one is
  // closed first, unwritten.
  std::optional<Error> refused;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Once refused, a pipe busy for more than a moment has no daemon's
    // instance coming either.
    auto stream = co_await open_daemon_pipe(executor, endpoint, pipe,
                                            refused ? std::chrono::milliseconds(500) : kBusyWait);
    if (!stream.ok()) {
      if (refused) break;
      co_return Err(std::move(stream).error().context("connecting to runner IPC at " +
                                                      util::path_to_utf8(pipe)));
    }
    Status ours = check_pipe_server(endpoint, pipe, stream->peer().pid);
    if (ours.ok()) co_return IpcConnection(std::move(stream).value(), std::move(endpoint));
    refused = std::move(ours).error();
  }
  co_return Err(std::move(*refused));
}

Result<platform::LocalListener> ipc_listen(boost::asio::any_io_executor executor,
                                           const std::filesystem::path& endpoint) {
  const std::filesystem::path pipe = ipc_pipe_path(endpoint);
  auto listener = platform::LocalListener::listen(std::move(executor), pipe);
  if (!listener.ok()) {
    return Err(
        std::move(listener).error().context("creating named pipe " + util::path_to_utf8(pipe)));
  }
  return listener;
}

}  // namespace korvel::ipc
