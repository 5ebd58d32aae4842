// The daemon's side of its local socket: the accept loop, the per-connection
// line loop, the dispatch of each request to the daemon's handlers, and the
// status stream.
//
// The server knows nothing of the daemon's state: it reaches it only through
// IpcHandlers, which the daemon implements over its shared state (and tests
// implement with a double). Requests of one connection are served one at a
// time, in order; connections run in parallel, each on a task of its own.
//
// What the server bounds, so that no client can take it down:
// - a request line longer than max_line gets a 400 reply and the connection is
//   closed (the rest of the stream cannot be framed any more);
// - a connection that sends no request line within first_line_limit is closed;
// - at most max_connections are served at once: one more is answered with a
//   503 error reply and closed;
// - a reply or status frame that the client does not take within write_limit
//   ends the connection;
// - a failed accept (out of descriptors, for one) is retried after a back-off:
//   run_ipc_server never returns while it is not cancelled.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ipc/doctor_report.h"
#include "ipc/request.h"
#include "ipc/response.h"
#include "platform/local_socket.h"
#include "util/async/clock.h"
#include "util/async/watch.h"
#include "util/result.h"

namespace korvel::ipc {

// The approval id that the terminal UI sends with approvals_decide to stop the
// daemon. Exactly this id is a stop request; it is never looked up as an
// approval.
inline constexpr std::string_view kStopApprovalId = "__stop__";

// The code of the reply to a connection beyond the server's limit.
inline constexpr std::int64_t kServerBusyCode = 503;

// Writes frames on a connection on behalf of a handler that answers with more
// than one (the status stream, the chat streams).
class FrameWriter {
 public:
  virtual ~FrameWriter() = default;
  // One frame: the reply's compact JSON and a line feed, on the socket before
  // this returns. A failure leaves the connection unusable.
  virtual async::awaitable<Status> write(const Response& response) = 0;
};

// What the requests are served from. Every method returns its failure as a
// value; the server answers a failure with a 500 error reply carrying the
// failure's outermost message, and the connection goes on.
class IpcHandlers {
 public:
  virtual ~IpcHandlers() = default;

  // A fresh snapshot of the daemon's status; cannot fail.
  virtual async::awaitable<StatusSnapshot> status_snapshot() = 0;
  // A new subscription to the daemon-wide status version: a copy of the
  // daemon's template subscription, so a status changed since the daemon
  // started counts as unseen. Every change of any runner bumps that version.
  virtual async::WatchReceiver<std::uint64_t> subscribe_status() = 0;

  virtual async::awaitable<Result<nlohmann::json>> config_get() = 0;
  // Ack, or an error reply of the handler's choosing (a refused patch is 400).
  virtual async::awaitable<Result<Response>> config_update(request::ConfigUpdate request) = 0;

  virtual async::awaitable<Result<std::vector<RunSummary>>> runs_list(
      request::RunsList request) = 0;
  virtual async::awaitable<Result<RunDetail>> runs_get(request::RunsGet request) = 0;
  virtual async::awaitable<Result<std::vector<ApprovalRecord>>> approvals_list(
      request::ApprovalsList request) = 0;
  // Never called with kStopApprovalId.
  virtual async::awaitable<Status> approvals_decide(request::ApprovalsDecide request) = 0;
  virtual async::awaitable<Result<Report>> doctor_run(request::DoctorRun request) = 0;

  virtual async::awaitable<Status> runner_activate_local(request::RunnerActivateLocal request) = 0;
  virtual async::awaitable<Status> runner_remove_local(request::RunnerRemoveLocal request) = 0;
  virtual async::awaitable<Status> runner_reconnect() = 0;
  virtual async::awaitable<Status> runner_disconnect() = 0;

  // The five chat methods of the desktop. Progress replies go out through
  // `out`; the returned reply ends the exchange (an ending chat reply, ack or
  // an error reply).
  virtual async::awaitable<Result<Response>> chat(Request request, FrameWriter& out) = 0;

  // Called once the ack of a stop request is written (or its write failed):
  // the daemon shuts down as on SIGTERM. Must not wait.
  virtual void request_stop() = 0;
};

struct IpcServerOptions {
  std::size_t max_connections = 256;
  std::size_t max_line = platform::kDefaultMaxLine;  // 16 MiB, the line feed not counted
  async::Duration first_line_limit = std::chrono::seconds(30);
  async::Duration write_limit = std::chrono::seconds(30);
  async::Duration accept_backoff_min = std::chrono::milliseconds(50);
  async::Duration accept_backoff_max = std::chrono::seconds(2);
};

// Where the server takes its connections from. The daemon's is the listening
// socket; tests wrap it to inject accept failures.
class IpcAcceptor {
 public:
  virtual ~IpcAcceptor() = default;
  virtual async::awaitable<Result<platform::LocalStream>> accept() = 0;
};

std::unique_ptr<IpcAcceptor> listener_acceptor(platform::LocalListener listener);

// Serves connections until cancelled; never returns otherwise. Connection
// tasks are detached: cancelling the server does not end them (they end with
// their clients, or when the runtime stops).
async::awaitable<void> run_ipc_server(std::unique_ptr<IpcAcceptor> acceptor,
                                      std::shared_ptr<IpcHandlers> handlers,
                                      IpcServerOptions options = {});

// The line loop of one connection: reads requests, answers each, until the
// client closes its end, a read or write fails, or a limit ends it.
async::awaitable<void> serve_ipc_connection(platform::LocalStream stream,
                                            std::shared_ptr<IpcHandlers> handlers,
                                            IpcServerOptions options);

// Writes one reply as one frame.
async::awaitable<Status> write_ipc_frame(platform::LocalStream& stream, const Response& response);

}  // namespace korvel::ipc
