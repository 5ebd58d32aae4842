#include "ipc/endpoint.h"

#include "platform/dirs.h"
#include "util/text.h"
#include "util/uuid.h"

namespace korvel::ipc {

std::string ipc_pipe_name(const std::filesystem::path& endpoint) {
  const std::string text = util::decode_utf8_lossy(endpoint.native());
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

boost::asio::awaitable<Result<IpcConnection>> ipc_connect(boost::asio::any_io_executor executor,
                                                          std::filesystem::path endpoint) {
  const std::filesystem::path socket = ipc_socket_file(endpoint);
  auto stream = co_await platform::LocalStream::connect(std::move(executor), socket);
  if (!stream.ok()) {
    co_return Err(
        std::move(stream).error().context("connecting to runner IPC at " + socket.native()));
  }
  co_return IpcConnection(std::move(stream).value(), std::move(endpoint));
}

Result<platform::LocalListener> ipc_listen(boost::asio::any_io_executor executor,
                                           const std::filesystem::path& endpoint) {
  const std::optional<std::filesystem::path> home = platform::runtime_home();
  const std::filesystem::path socket = ipc_socket_file(endpoint, home);
  auto fail = [&](Error e) {
    return Err(std::move(e).context("creating named pipe " + socket.native()));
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
