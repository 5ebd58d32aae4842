// The daemon's side of its local socket: the accept loop, the per-connection
// line loop, the dispatch of each request to the daemon's handlers, and the
// status stream.
//
// The server knows nothing of the daemon's state: it reaches it only through
// IpcHandlers, which the daemon implements over its shared state (and tests
// implement with a double). Requests of one connection are served one at a
// time, in order; connections run in parallel, each on a task of its own.
//
// What the server bounds, so that no client (and no crowd of them) can take
// it down or lock the others out:
// - a request line longer than max_line gets a 400 reply and the connection is
//   closed (the rest of the stream cannot be framed any more); max_line fits
//   the largest real request with room to spare;
// - what all connections buffer for lines not yet read whole shares one
//   budget (request_buffer_budget); a connection that finds it spent is
//   answered busy (503) and closed, and a line's memory is given back once
//   the line is read;
// - a connection that is not subscribed to the status stream and starts no
//   request within idle_limit is closed; a request line must end within
//   line_limit of its first byte;
// - at most max_connections are served at once. When a new client finds them
//   all taken, the one that has waited longest between requests, of those
//   that had a request served, is closed to make room; when there is none
//   (every slot holds a request in hand, a status subscription or a client
//   not served yet) the new client is answered with a 503 error reply and
//   closed. At most busy_replies such answers are in flight at once; further
//   clients are closed unanswered;
// - a reply or status frame that the client does not take within write_limit
//   ends the connection at once (nothing more is written to it);
// - a failed accept (out of descriptors, for one; on Windows a pipe instance
//   that cannot be made) is retried after a back-off: run_ipc_server never
//   returns while it is not cancelled. A streak of failures is logged once at
//   its start and once at its end, and on_accept_trouble hears of both;
// - warnings that a crowd of clients can repeat (refusals, connection errors)
//   are logged at most once per warn_interval each, with the count.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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
// daemon. Exactly this id with the decision accept is a stop request; with any
// other decision it is answered and ignored. It is never looked up as an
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

// A "run" reply whose events are read from the run's history while they are
// written out, so a long history is never held whole.
struct RunReply {
  RunSummary summary;
  // Appends the next events (JSON objects joined by commas, with a comma in
  // front when events were appended before) to `out` and says whether more
  // may follow. Null: no events.
  std::function<async::awaitable<Result<bool>>(std::string& out)> next_events;
  // Asked once the events are given: how many of the run's oldest entries
  // they left out (0, or null: none), which the reply then says.
  std::function<std::uint64_t()> events_left_out;
};

// A reply of the events given whole (for handlers that hold them anyway).
RunReply run_reply_of(RunDetail detail);
// The reply's events read to the end into a RunDetail (for tests and small
// histories: it holds them all).
async::awaitable<Result<RunDetail>> collect_run_reply(RunReply reply);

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
  virtual async::awaitable<Result<RunReply>> runs_get(request::RunsGet request) = 0;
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

// The longest request line the daemon reads. The largest real requests (a
// configuration patch, a chat message) are far smaller.
inline constexpr std::size_t kMaxRequestLine = 4 * 1024 * 1024;

struct IpcServerOptions {
  std::size_t max_connections = 256;
  // Status subscriptions held at once. A subscription keeps its connection for
  // as long as the client likes, so subscribers alone must never fill every
  // slot: past this many, the oldest is closed for the newcomer, and requests
  // always find a slot. Meant to stay below max_connections.
  std::size_t max_subscribers = 128;
  std::size_t busy_replies = 8;
  std::size_t max_line = kMaxRequestLine;  // the line feed not counted
  std::size_t request_buffer_budget = 32 * 1024 * 1024;
  async::Duration idle_limit = std::chrono::seconds(30);
  async::Duration line_limit = std::chrono::seconds(10);
  async::Duration write_limit = std::chrono::seconds(30);
  async::Duration accept_backoff_min = std::chrono::milliseconds(50);
  async::Duration accept_backoff_max = std::chrono::seconds(2);
  async::Duration warn_interval = std::chrono::seconds(60);
  // Called on the accepting task with the error when accepting starts to
  // fail, and with nothing once it works again (for the daemon's status).
  std::function<void(std::optional<std::string>)> on_accept_trouble{};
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
