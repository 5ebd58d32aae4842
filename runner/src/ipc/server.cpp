#include "ipc/server.h"

#include <errno.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "platform/os_error.h"
#include "util/async/async.h"
#include "util/log.h"
#include "util/text.h"

namespace korvel::ipc {

namespace log = util::log;

namespace {

constexpr std::string_view kServerTarget = "korvel::ipc::server";

class ListenerAcceptor final : public IpcAcceptor {
 public:
  explicit ListenerAcceptor(platform::LocalListener listener) : listener_(std::move(listener)) {
    listener_.set_refusal_handler([](const platform::PeerCredentials& peer) {
      log::warn(kServerTarget, fmt::format("refused IPC client of another user (uid {}, pid {})",
                                           peer.uid, peer.pid));
    });
  }
  async::awaitable<Result<platform::LocalStream>> accept() override { return listener_.accept(); }

 private:
  platform::LocalListener listener_;
};

// What every connection task shares with the accept loop.
struct ServerShared {
  std::shared_ptr<IpcHandlers> handlers;
  IpcServerOptions options;
  std::atomic<std::size_t> live{0};
};

// Counts one served connection for as long as its task runs.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<ServerShared> shared) : shared_(std::move(shared)) {}
  ConnectionSlot(ConnectionSlot&& o) noexcept : shared_(std::move(o.shared_)) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (shared_) shared_->live.fetch_sub(1);
  }

 private:
  std::shared_ptr<ServerShared> shared_;
};

// Running out of descriptors or kernel memory passes once other connections
// close; the pending client stays queued meanwhile.
bool is_resource_exhaustion(const Error& error) {
  for (int err : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
    if (error.message() == platform::os_error_text(err)) return true;
  }
  return false;
}

class StreamFrameWriter final : public FrameWriter {
 public:
  StreamFrameWriter(platform::LocalStream& stream, async::Duration limit)
      : stream_(stream), limit_(limit) {}

  async::awaitable<Status> write(const Response& response) override {
    auto written = co_await async::with_timeout(write_ipc_frame(stream_, response), limit_);
    if (!written) {
      co_return Err(
          Error::format("client took no frame for {} s",
                        std::chrono::duration_cast<std::chrono::seconds>(limit_).count()));
    }
    co_return std::move(*written);
  }

 private:
  platform::LocalStream& stream_;
  async::Duration limit_;
};

Response error_reply(RpcError error) { return response::Error{std::move(error)}; }

// Reads on a subscribed connection only to notice the client leaving: a line
// it sends is not a request (the stream has the connection) and is dropped.
async::awaitable<bool> client_left(platform::LocalStream& stream) {
  for (;;) {
    auto line = co_await stream.read_line();
    if (!line.ok() || !line->has_value()) co_return true;
  }
}

// The status stream: a full snapshot first, then a fresh full snapshot after
// every change. Changes that land while a frame is built or written collapse
// into the next frame, which is built after them. Returns only a failure.
async::awaitable<Status> serve_status_subscription(platform::LocalStream& stream,
                                                   IpcHandlers& handlers, FrameWriter& out) {
  auto changes = handlers.subscribe_status();
  StatusSnapshot first = co_await handlers.status_snapshot();
  Response first_frame = response::Status{std::move(first)};
  CO_TRY(co_await out.write(first_frame));
  for (;;) {
    auto changed = async::changed(changes);
    auto left = async::task(client_left(stream));
    auto woke = co_await async::select_biased(std::move(changed), std::move(left));
    if (woke.index() == 1) co_return Err(Error("status subscriber closed its end"));
    if (!std::get<0>(woke)) co_return Err(Error("status version closed"));
    StatusSnapshot snapshot = co_await handlers.status_snapshot();
    Response frame = response::StatusDelta{std::move(snapshot)};
    CO_TRY(co_await out.write(frame));
  }
}

// One decoded request, served. Sets `stop` for the stop request, which is
// answered here and acted on once the reply is out.
async::awaitable<Result<Response>> dispatch(Request request, platform::LocalStream& stream,
                                            IpcHandlers& h, FrameWriter& out, bool& stop) {
  using namespace request;
  switch (request.index()) {
    case 0: {
      CO_TRY(co_await h.runner_activate_local(std::get<RunnerActivateLocal>(std::move(request))));
      co_return response::Ack{};
    }
    case 1: {
      StatusSnapshot snapshot = co_await h.status_snapshot();
      co_return response::Status{std::move(snapshot)};
    }
    case 2: {
      CO_TRY(co_await serve_status_subscription(stream, h, out));
      co_return Err(Error("status stream ended"));  // not reached: it ends only by failing
    }
    case 3: {
      CO_TRY_ASSIGN(auto config, co_await h.config_get());
      co_return response::Config{std::move(config)};
    }
    case 4: {
      co_return co_await h.config_update(std::get<ConfigUpdate>(std::move(request)));
    }
    case 5: {
      CO_TRY_ASSIGN(auto runs, co_await h.runs_list(std::get<RunsList>(std::move(request))));
      co_return response::Runs{std::move(runs)};
    }
    case 6: {
      CO_TRY_ASSIGN(auto detail, co_await h.runs_get(std::get<RunsGet>(std::move(request))));
      co_return response::Run{std::move(detail)};
    }
    case 7: {
      CO_TRY_ASSIGN(auto approvals,
                    co_await h.approvals_list(std::get<ApprovalsList>(std::move(request))));
      co_return response::Approvals{std::move(approvals)};
    }
    case 8: {
      auto decide = std::get<ApprovalsDecide>(std::move(request));
      if (decide.approval_id == kStopApprovalId) {
        log::info(kServerTarget, "stop requested over IPC");
        stop = true;
        co_return response::Ack{};
      }
      CO_TRY(co_await h.approvals_decide(std::move(decide)));
      co_return response::Ack{};
    }
    case 9: {
      CO_TRY_ASSIGN(auto report, co_await h.doctor_run(std::get<DoctorRun>(std::move(request))));
      co_return response::Doctor{std::move(report)};
    }
    case 10: {
      CO_TRY(co_await h.runner_reconnect());
      co_return response::Ack{};
    }
    case 11: {
      CO_TRY(co_await h.runner_disconnect());
      co_return response::Ack{};
    }
    case 12: {
      CO_TRY(co_await h.runner_remove_local(std::get<RunnerRemoveLocal>(std::move(request))));
      co_return response::Ack{};
    }
    default: {
      co_return co_await h.chat(std::move(request), out);
    }
  }
}

void log_connection_error(const Error& error) {
  log::warn(kServerTarget, "ipc conn error: " + error.full());
}

// Reads the next line; on the first line of a connection within the limit.
// Empty optional: the limit passed.
async::awaitable<std::optional<Result<std::optional<std::string>>>> next_line(
    platform::LocalStream& stream, const std::optional<async::Duration>& limit) {
  if (!limit) co_return co_await stream.read_line();
  co_return co_await async::with_timeout(stream.read_line(), *limit);
}

async::awaitable<void> connection_loop(platform::LocalStream& stream, ServerShared& shared) {
  // The stream was accepted on the listener's context; its waits belong here.
  stream.move_to(co_await boost::asio::this_coro::executor);
  IpcHandlers& handlers = *shared.handlers;
  const IpcServerOptions& options = shared.options;
  StreamFrameWriter out(stream, options.write_limit);
  std::optional<async::Duration> limit = options.first_line_limit;
  for (;;) {
    auto read = co_await next_line(stream, limit);
    if (!read) {
      log::debug(kServerTarget, "closing IPC connection that sent no request in time");
      co_return;
    }
    if (!read->ok()) {
      const Error& error = read->error();
      if (platform::is_line_too_long(error)) {
        // The rest of the stream cannot be framed: answer, then close.
        auto reply = error_reply(invalid_request_error(error.message()));
        auto written = co_await out.write(reply);
        if (!written.ok()) log_connection_error(written.error());
        co_return;
      }
      log_connection_error(error);
      co_return;
    }
    if (!read->value()) co_return;  // the client closed its end
    const std::string& line = *read->value();
    if (!util::is_valid_utf8(line)) {
      log_connection_error(Error("stream did not contain valid UTF-8"));
      co_return;
    }
    std::string_view text = util::trim(line);
    if (text.empty()) continue;
    limit.reset();

    auto request = deserialize_request(text, Revision::kDesktop);
    Response reply;
    bool stop = false;
    if (!request.ok()) {
      reply = error_reply(invalid_request_error(request.error().message()));
    } else {
      auto handled = co_await dispatch(std::move(request).value(), stream, handlers, out, stop);
      reply = handled.ok() ? std::move(handled).value()
                           : error_reply(handler_failure_error(handled.error()));
    }
    auto written = co_await out.write(reply);
    if (stop) handlers.request_stop();
    if (!written.ok()) {
      log_connection_error(written.error());
      co_return;
    }
  }
}

async::awaitable<void> serve_counted(platform::LocalStream stream,
                                     std::shared_ptr<ServerShared> shared,
                                     [[maybe_unused]] ConnectionSlot slot) {
  co_await connection_loop(stream, *shared);
}

// A client beyond the limit is told why, then closed.
async::awaitable<void> refuse_busy(platform::LocalStream stream, async::Duration limit,
                                   std::size_t max) {
  StreamFrameWriter out(stream, limit);
  auto reply = error_reply(
      RpcError{kServerBusyCode, fmt::format("daemon busy: {} IPC connections already open", max)});
  (void)co_await out.write(reply);
}

}  // namespace

std::unique_ptr<IpcAcceptor> listener_acceptor(platform::LocalListener listener) {
  return std::make_unique<ListenerAcceptor>(std::move(listener));
}

async::awaitable<Status> write_ipc_frame(platform::LocalStream& stream, const Response& response) {
  std::string frame = serialize_response(response);
  co_return co_await stream.write_line(frame);
}

async::awaitable<void> serve_ipc_connection(platform::LocalStream stream,
                                            std::shared_ptr<IpcHandlers> handlers,
                                            IpcServerOptions options) {
  auto shared = std::make_shared<ServerShared>();
  shared->handlers = std::move(handlers);
  shared->options = options;
  stream.set_max_line(options.max_line);
  co_await connection_loop(stream, *shared);
}

async::awaitable<void> run_ipc_server(std::unique_ptr<IpcAcceptor> acceptor,
                                      std::shared_ptr<IpcHandlers> handlers,
                                      IpcServerOptions options) {
  auto shared = std::make_shared<ServerShared>();
  shared->handlers = std::move(handlers);
  shared->options = options;
  const auto executor = co_await boost::asio::this_coro::executor;
  async::Duration backoff = options.accept_backoff_min;
  for (;;) {
    auto accepted = co_await acceptor->accept();
    if (!accepted.ok()) {
      const Error& error = accepted.error();
      if (is_resource_exhaustion(error)) {
        log::warn(kServerTarget, "accepting IPC client failed; retrying: " + error.full());
      } else {
        log::error(kServerTarget, "accepting IPC client failed; retrying: " + error.full());
      }
      co_await async::sleep_for(backoff);
      backoff = std::min(backoff * 2, options.accept_backoff_max);
      continue;
    }
    backoff = options.accept_backoff_min;
    platform::LocalStream stream = std::move(accepted).value();
    stream.set_max_line(options.max_line);
    if (shared->live.fetch_add(1) >= options.max_connections) {
      shared->live.fetch_sub(1);
      log::warn(kServerTarget, fmt::format("refusing IPC client: {} connections already open",
                                           options.max_connections));
      async::spawn(executor,
                   refuse_busy(std::move(stream), options.write_limit, options.max_connections));
      continue;
    }
    ConnectionSlot slot(shared);
    async::spawn(executor, serve_counted(std::move(stream), shared, std::move(slot)));
  }
}

}  // namespace korvel::ipc
