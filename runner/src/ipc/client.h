// The command-line tool's and the terminal UI's side of the daemon's socket:
// one request line written, one reply line read.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "ipc/endpoint.h"
#include "ipc/request.h"
#include "ipc/response.h"
#include "ipc/revision.h"
#include "util/async/clock.h"
#include "util/result.h"

namespace korvel::ipc {

struct CallOptions {
  // Bound on the whole exchange (write and read); none waits as long as the
  // daemon takes. A call cut short leaves the connection part-way through a
  // line: drop it.
  std::optional<async::Duration> limit{};
  // Which replies the reader knows.
  Revision revision = Revision::kDaemon;
};

// Writes `request` as one line, reads the next line the daemon writes and
// returns it decoded, whatever kind of reply it is: an "error" reply is a
// reply, not a failure, and nothing checks that the reply fits the request.
// Failures: the socket's own errors; "stream did not contain valid UTF-8";
// "daemon closed IPC at {quoted endpoint path}" when the stream ends before a
// reply; the reply reader's description when the line does not decode; and,
// with a limit, "no reply from the daemon at {quoted endpoint path} within
// {limit}". After a failure the connection's place in the stream is undefined.
boost::asio::awaitable<Result<Response>> ipc_call(IpcConnection& connection, Request request,
                                                  CallOptions options = {});

}  // namespace korvel::ipc
