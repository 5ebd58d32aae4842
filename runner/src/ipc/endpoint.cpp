#include "ipc/endpoint.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/dirs.h"
#include "platform/file_lock.h"
#include "util/path_text.h"
#include "util/text.h"
#include "util/uuid.h"

namespace korvel::ipc {

std::string ipc_pipe_name(const std::filesystem::path& endpoint) {
  const std::string text = util::decode_utf8_lossy(util::path_to_utf8(endpoint));
  return "korvel-" + util::Uuid::new_v5(util::Uuid::namespace_oid(), text).to_string();
}

std::filesystem::path ipc_socket_file(const std::filesystem::path& endpoint,
                                      const std::optional<std::filesystem::path>& runtime_home) {
  const std::filesystem::path folder = runtime_home ? *runtime_home : endpoint.parent_path();
  return folder / (ipc_pipe_name(endpoint) + ".sock");
}

std::filesystem::path ipc_socket_file(const std::filesystem::path& endpoint) {
  return ipc_socket_file(endpoint, platform::runtime_home());
}

std::filesystem::path ipc_instance_lock_file(const std::filesystem::path& endpoint) {
  return endpoint.parent_path() / "daemon.lock";
}

std::filesystem::path ipc_instance_file(const std::filesystem::path& endpoint) {
  return endpoint.parent_path() / "daemon.instance";
}

Status write_daemon_instance(const std::filesystem::path& endpoint, const DaemonInstance& self) {
  std::string text;
  if (self.pid) text += fmt::format("pid={}\n", *self.pid);
  if (self.socket) text += "socket=" + util::path_to_utf8(*self.socket) + "\n";
  return platform::write_atomic(ipc_instance_file(endpoint), text);
}

DaemonInstance read_daemon_instance(const std::filesystem::path& endpoint) {
  DaemonInstance found;
  std::ifstream in(ipc_instance_file(endpoint));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("pid=")) {
      long pid = 0;
      const char* first = line.data() + 4;
      const char* last = line.data() + line.size();
      auto [end, ec] = std::from_chars(first, last, pid);
      if (ec == std::errc() && end == last && pid > 0) found.pid = pid;
    } else if (line.starts_with("socket=") && line.size() > 7) {
      const std::filesystem::path socket = util::path_from_utf8(line.substr(7));
      if (socket.is_absolute()) found.socket = socket;
    }
  }
  return found;
}

std::vector<std::filesystem::path> ipc_socket_candidates(const std::filesystem::path& endpoint) {
  std::vector<std::filesystem::path> out;
  auto add = [&out](std::filesystem::path p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  if (std::optional<std::filesystem::path> recorded = read_daemon_instance(endpoint).socket) {
    add(*recorded);
  }
  add(ipc_socket_file(endpoint, std::nullopt));
  add(ipc_socket_file(endpoint));
  return out;
}

#ifdef _WIN32
namespace {

// Whether some process holds the instance lock now. A probe that takes it
// lets it go at once; it can only be taken when no daemon runs, and then the
// pipe's server is not ours anyway.
bool instance_lock_held(const std::filesystem::path& endpoint) {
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

}  // namespace

std::filesystem::path ipc_pipe_path(const std::filesystem::path& endpoint) {
  return util::path_from_utf8("\\\\.\\pipe\\" + ipc_pipe_name(endpoint));
}

boost::asio::awaitable<Result<IpcConnection>> ipc_connect(boost::asio::any_io_executor executor,
                                                          std::filesystem::path endpoint) {
  const std::filesystem::path pipe = ipc_pipe_path(endpoint);
  // One pipe instance listens at a time: a client that comes while another
  // has just taken it finds the pipe busy until the daemon has made the next.
  // That is a moment, not a refusal; a daemon whose pipe stays busy longer
  // than the bound is reported as unreachable.
  constexpr std::chrono::milliseconds kBusyWait{5000};
  auto stream = co_await platform::LocalStream::connect(std::move(executor), pipe, kBusyWait);
  if (!stream.ok()) {
    co_return Err(std::move(stream).error().context("connecting to runner IPC at " +
                                                    util::path_to_utf8(pipe)));
  }
  if (Status ours = check_pipe_server(endpoint, pipe, stream->peer().pid); !ours.ok()) {
    co_return Err(std::move(ours).error());
  }
  co_return IpcConnection(std::move(stream).value(), std::move(endpoint));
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
#else
boost::asio::awaitable<Result<IpcConnection>> ipc_connect(boost::asio::any_io_executor executor,
                                                          std::filesystem::path endpoint) {
  auto present = [](const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
  };
  std::optional<Error> first_failure;
  for (const std::filesystem::path& socket : ipc_socket_candidates(endpoint)) {
    if (!present(socket)) continue;
    auto stream = co_await platform::LocalStream::connect(executor, socket);
    if (stream.ok()) co_return IpcConnection(std::move(stream).value(), std::move(endpoint));
    if (!first_failure) {
      first_failure = std::move(stream).error().context("connecting to runner IPC at " +
                                                        util::path_to_utf8(socket));
    }
  }
  if (first_failure) co_return Err(std::move(*first_failure));
  // None is there: the error names the file this client's own environment
  // points at.
  const std::filesystem::path socket = ipc_socket_file(endpoint);
  auto stream = co_await platform::LocalStream::connect(std::move(executor), socket);
  if (!stream.ok()) {
    co_return Err(std::move(stream).error().context("connecting to runner IPC at " +
                                                    util::path_to_utf8(socket)));
  }
  co_return IpcConnection(std::move(stream).value(), std::move(endpoint));
}

Result<platform::LocalListener> ipc_listen(boost::asio::any_io_executor executor,
                                           const std::filesystem::path& endpoint) {
  const std::optional<std::filesystem::path> home = platform::runtime_home();
  const std::filesystem::path socket = ipc_socket_file(endpoint, home);
  auto fail = [&](Error e) {
    return Err(std::move(e).context("creating named pipe " + util::path_to_utf8(socket)));
  };
  if (!home) {
    if (auto made = platform::create_private_dir(socket.parent_path()); !made.ok()) {
      return fail(std::move(made).error());
    }
  }
  auto listener = platform::LocalListener::listen(std::move(executor), socket);
  if (!listener.ok()) return fail(std::move(listener).error());
  return listener;
}

#endif

}  // namespace korvel::ipc
