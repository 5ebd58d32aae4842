#include <system_error>

#include "ipc/endpoint.h"
#include "platform/dirs.h"
#include "util/path_text.h"

namespace korvel::ipc {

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

}  // namespace korvel::ipc
