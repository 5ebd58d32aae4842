#include "ipc/endpoint.h"

#include "util/text.h"
#include "util/uuid.h"

namespace korvel::ipc {

std::string ipc_pipe_name(const std::filesystem::path& endpoint) {
  const std::string text = util::decode_utf8_lossy(endpoint.native());
  return "korvel-" + util::Uuid::new_v5(util::Uuid::namespace_oid(), text).to_string();
}

boost::asio::awaitable<Result<IpcConnection>> ipc_connect(boost::asio::any_io_executor executor,
                                                          std::filesystem::path endpoint) {
  const std::string name = ipc_pipe_name(endpoint);
  auto stream = co_await platform::LocalStream::connect(std::move(executor), name);
  if (!stream.ok()) {
    co_return Err(std::move(stream).error().context("connecting to runner IPC at " + name));
  }
  co_return IpcConnection(std::move(stream).value(), std::move(endpoint));
}

Result<platform::LocalListener> ipc_listen(boost::asio::any_io_executor executor,
                                           const std::filesystem::path& endpoint) {
  const std::string name = ipc_pipe_name(endpoint);
  auto listener = platform::LocalListener::listen(std::move(executor), name);
  if (!listener.ok())
    return Err(std::move(listener).error().context("creating named pipe " + name));
  return listener;
}

}  // namespace korvel::ipc
