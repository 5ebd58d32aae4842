#include "ipc/client.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <utility>

#include "util/async/co_try.h"
#include "util/async/timeout.h"
#include "util/text.h"
#include "util/path_text.h"

namespace korvel::ipc {

namespace {

std::string endpoint_text(const IpcConnection& connection) {
  return util::quoted(util::path_to_utf8(connection.endpoint()));
}

std::string describe_limit(async::Duration limit) {
  using namespace std::chrono;
  if (limit % seconds(1) == async::Duration::zero()) {
    return fmt::format("{}s", duration_cast<seconds>(limit).count());
  }
  return fmt::format("{}ms", duration_cast<milliseconds>(limit).count());
}

boost::asio::awaitable<Result<Response>> exchange(IpcConnection& connection, const Request& request,
                                                  Revision revision) {
  std::string frame = serialize_request(request);
  frame.pop_back();  // write_line ends the line itself
  Status wrote = co_await connection.stream().write_line(frame);
  // A daemon that turns a client away writes its refusal and closes at once,
  // often before the request arrives, which then fails as a broken pipe:
  // what it said before it closed is still there to read, and is its answer.
  auto line = co_await connection.stream().read_line();
  if (!wrote.ok() && (!line.ok() || !*line)) co_return Err(std::move(wrote).error());
  if (!line.ok()) co_return Err(std::move(line).error());
  if (!*line) co_return Err(Error("daemon closed IPC at " + endpoint_text(connection)));
  if (!util::is_valid_utf8(**line)) co_return Err(Error("stream did not contain valid UTF-8"));
  co_return deserialize_response(util::trim(**line), revision);
}

}  // namespace

boost::asio::awaitable<Result<Response>> ipc_call(IpcConnection& connection, Request request,
                                                  CallOptions options) {
  if (!options.limit) co_return co_await exchange(connection, request, options.revision);
  async::Clock& clock = async::current_clock();
  const async::TimePoint deadline = clock.now() + *options.limit;
  auto reply = co_await async::with_deadline(exchange(connection, request, options.revision),
                                             deadline, clock);
  if (!reply) {
    co_return Err(Error::format("no reply from the daemon at {} within {}",
                                endpoint_text(connection), describe_limit(*options.limit)));
  }
  co_return std::move(*reply);
}

}  // namespace korvel::ipc
