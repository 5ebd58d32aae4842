#include "ipc/server.h"

#include <errno.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "ipc/endpoint.h"
#include "platform/os_error.h"
#include "util/async/async.h"
#include "util/log.h"
#include "util/text.h"

namespace korvel::ipc {

namespace log = util::log;

namespace {

constexpr std::string_view kServerTarget = "korvel::ipc::server";
constexpr std::string_view kSubscriberLeft = "status subscriber closed its end";
constexpr std::string_view kSubscriberEvicted = "closed for a newer status subscriber";

class ListenerAcceptor final : public IpcAcceptor {
 public:
  explicit ListenerAcceptor(platform::LocalListener listener) : listener_(std::move(listener)) {
    listener_.set_refusal_handler([warning = refused_](const platform::PeerCredentials& peer) {
      warning->warn(
          fmt::format("refused IPC client of another user (uid {}, pid {})", peer.uid, peer.pid));
    });
  }
  async::awaitable<Result<platform::LocalStream>> accept() override { return listener_.accept(); }

 private:
  std::shared_ptr<log::RateLimitedWarning> refused_ =
      std::make_shared<log::RateLimitedWarning>(kServerTarget, std::chrono::seconds(60));
  platform::LocalListener listener_;
};

// One served connection as the accept loop sees it.
struct ConnectionState {
  // Cancelled to close the connection to make room for a new client.
  async::CancellationToken evict;
  // Waiting for (or reading) its next request line, not serving one.
  std::atomic<bool> between_requests{true};
  // It had a request served: only then may it be closed for a newcomer, or a
  // burst of new clients would reset each other before any got an answer.
  std::atomic<bool> served{false};
  std::atomic<async::TimePoint> idle_since{};
};

// What every connection task shares with the accept loop.
struct ServerShared {
  ServerShared(std::shared_ptr<IpcHandlers> h, IpcServerOptions o)
      : handlers(std::move(h)),
        options(o),
        budget(std::make_shared<platform::ReadBudget>(o.request_buffer_budget)),
        conn_errors(kServerTarget, o.warn_interval),
        refusals(kServerTarget, o.warn_interval) {}

  std::shared_ptr<IpcHandlers> handlers;
  IpcServerOptions options;
  std::shared_ptr<platform::ReadBudget> budget;
  log::RateLimitedWarning conn_errors;
  log::RateLimitedWarning refusals;
  std::atomic<std::size_t> busy_replies{0};

  std::mutex m;
  std::list<std::shared_ptr<ConnectionState>> live;  // guarded by m
  // The connections in a status subscription, oldest first; each is listed
  // only while its subscription runs (a Subscription holds its place).
  std::list<ConnectionState*> subscribers;  // guarded by m

  // A slot for a new connection: a free one, or the one of the connection
  // idle the longest between requests, which is closed. None when every slot
  // is busy.
  std::shared_ptr<ConnectionState> take_slot() {
    std::lock_guard lock(m);
    if (live.size() >= options.max_connections) {
      auto idlest = live.end();
      for (auto it = live.begin(); it != live.end(); ++it) {
        if (!(*it)->between_requests.load() || !(*it)->served.load()) continue;
        if (idlest == live.end() || (*it)->idle_since.load() < (*idlest)->idle_since.load()) {
          idlest = it;
        }
      }
      if (idlest == live.end()) return nullptr;
      (*idlest)->evict.cancel();
      live.erase(idlest);
    }
    auto state = std::make_shared<ConnectionState>();
    state->idle_since = async::current_clock().now();
    live.push_back(state);
    return state;
  }
  void give_back(const std::shared_ptr<ConnectionState>& state) {
    std::lock_guard lock(m);
    live.remove(state);
  }

  // Lists a new subscriber, closing the oldest when the subscribers' share of
  // the slots is used up.
  void subscribe(ConnectionState& state) {
    std::lock_guard lock(m);
    if (subscribers.size() >= std::max<std::size_t>(options.max_subscribers, 1)) {
      subscribers.front()->evict.cancel();
      subscribers.pop_front();
    }
    subscribers.push_back(&state);
  }
  void unsubscribe(ConnectionState& state) {
    std::lock_guard lock(m);
    subscribers.remove(&state);
  }
};

// A connection's place among the subscribers, for as long as it subscribes.
class Subscription {
 public:
  Subscription(ServerShared& shared, ConnectionState& state) : shared_(shared), state_(state) {
    shared_.subscribe(state_);
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { shared_.unsubscribe(state_); }

 private:
  ServerShared& shared_;
  ConnectionState& state_;
};

// Holds one connection's slot for as long as its task runs.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<ServerShared> shared, std::shared_ptr<ConnectionState> state)
      : shared_(std::move(shared)), state_(std::move(state)) {}
  ConnectionSlot(ConnectionSlot&& o) noexcept
      : shared_(std::move(o.shared_)), state_(std::move(o.state_)) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (shared_) shared_->give_back(state_);
  }
  ConnectionState& state() { return *state_; }

 private:
  std::shared_ptr<ServerShared> shared_;
  std::shared_ptr<ConnectionState> state_;
};

// Running out of descriptors or kernel memory passes once other connections
// close; the pending client stays queued meanwhile.
bool is_resource_exhaustion(const Error& error) {
  for (int err : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
    if (error.message() == platform::os_error_text(err)) return true;
  }
  return false;
}

// Once a write fails or times out, the client is taken as gone: later frames
// fail at once instead of waiting out the limit again.
class StreamFrameWriter final : public FrameWriter {
 public:
  StreamFrameWriter(platform::LocalStream& stream, async::Duration limit)
      : stream_(stream), limit_(limit) {}

  async::awaitable<Status> write(const Response& response) override {
    if (dead_) co_return Err(Error("client connection unusable after a failed write"));
    std::string frame = serialize_response(response);
    // A client that has read what it was sent takes a small frame at once:
    // then no timer is armed and no task started for the write, which would
    // cost more than the write itself.
    Result<bool> at_once = stream_.try_write_line(frame);
    if (!at_once.ok()) {
      dead_ = true;
      co_return Err(std::move(at_once).error());
    }
    if (*at_once) co_return Status{};
    async::awaitable<Status> op = stream_.write_line(frame);
    co_return co_await within_limit(std::move(op));
  }
  bool dead() const { return dead_; }

  // One frame written in pieces: `last` ends it.
  async::awaitable<Status> write_piece(std::string_view bytes, bool last) {
    if (dead_) co_return Err(Error("client connection unusable after a failed write"));
    auto op = last ? stream_.write_line(bytes) : stream_.write_part(bytes);
    co_return co_await within_limit(std::move(op));
  }

 private:
  // A write bounded by the limit; one that fails or takes too long leaves the
  // connection unusable.
  async::awaitable<Status> within_limit(async::awaitable<Status> op) {
    auto written = co_await async::with_timeout(std::move(op), limit_);
    if (!written) {
      dead_ = true;
      co_return Err(
          Error::format("client took no frame for {} s",
                        std::chrono::duration_cast<std::chrono::seconds>(limit_).count()));
    }
    if (!written->ok()) dead_ = true;
    co_return std::move(*written);
  }

  platform::LocalStream& stream_;
  async::Duration limit_;
  bool dead_ = false;
};

Response error_reply(RpcError error) { return response::Error{std::move(error)}; }

// Reads on a subscribed connection only to notice the client leaving: what
// it sends is not a request (the stream has the connection) and is dropped
// unread, outside the budget the request lines of all clients share, so that
// subscribers holding partial lines cannot lock other clients out.
async::awaitable<bool> client_left(platform::LocalStream& stream) {
  co_await stream.discard_input();
  co_return true;
}

// The status stream: a full snapshot first, then a fresh full snapshot after
// every change. Changes that land while a frame is built or written collapse
// into the next frame, which is built after them. Returns only a failure.
async::awaitable<Status> serve_status_subscription(platform::LocalStream& stream,
                                                   ServerShared& shared, ConnectionState& state,
                                                   FrameWriter& out) {
  IpcHandlers& handlers = *shared.handlers;
  Subscription place(shared, state);
  auto changes = handlers.subscribe_status();
  StatusSnapshot first = co_await handlers.status_snapshot();
  Response first_frame = response::Status{std::move(first)};
  CO_TRY(co_await out.write(first_frame));
  for (;;) {
    if (state.evict.is_cancelled()) co_return Err(Error(std::string(kSubscriberEvicted)));
    auto changed = async::changed(changes);
    auto left = async::task(client_left(stream));
    auto evicted = async::cancelled(state.evict);
    auto woke =
        co_await async::select_biased(std::move(changed), std::move(left), std::move(evicted));
    if (woke.index() == 1) co_return Err(Error(std::string(kSubscriberLeft)));
    if (woke.index() == 2) co_return Err(Error(std::string(kSubscriberEvicted)));
    if (!std::get<0>(woke)) co_return Err(Error("status version closed"));
    StatusSnapshot snapshot = co_await handlers.status_snapshot();
    Response frame = response::StatusDelta{std::move(snapshot)};
    CO_TRY(co_await out.write(frame));
  }
}

// One decoded request, served. Sets `stop` for the stop request, which is
// answered here and acted on once the reply is out.
async::awaitable<Result<Response>> dispatch(Request request, platform::LocalStream& stream,
                                            ServerShared& shared, ConnectionState& state,
                                            FrameWriter& out, bool& stop) {
  using namespace request;
  IpcHandlers& h = *shared.handlers;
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
      CO_TRY(co_await serve_status_subscription(stream, shared, state, out));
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
      co_return Err(Error("runs_get is served as a stream"));  // not reached: see serve_run
    }
    case 7: {
      CO_TRY_ASSIGN(auto approvals,
                    co_await h.approvals_list(std::get<ApprovalsList>(std::move(request))));
      co_return response::Approvals{std::move(approvals)};
    }
    case 8: {
      auto decide = std::get<ApprovalsDecide>(std::move(request));
      if (decide.approval_id == kStopApprovalId) {
        // Only an accept stops; the id is never an approval to look up.
        if (decide.decision != ApprovalDecision::Accept) co_return response::Ack{};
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

// The "run" reply, written while its events are read: the envelope and the
// summary, then the events a piece at a time, then the end of the frame. A
// failure before the first byte is an error reply like any other; a read
// failure part-way ends the events there (the frame stays whole).
constexpr std::size_t kRunPieceBytes = 256 * 1024;

async::awaitable<Status> serve_run(request::RunsGet request, IpcHandlers& h, StreamFrameWriter& out,
                                   bool& written_any) {
  CO_TRY_ASSIGN(RunReply reply, co_await h.runs_get(std::move(request)));
  std::string piece = R"({"result":"run","data":{"summary":)";
  piece += serialize_run_summary(reply.summary);
  piece += R"(,"events":[)";
  written_any = true;
  bool more = static_cast<bool>(reply.next_events);
  while (more) {
    auto next = co_await reply.next_events(piece);
    if (!next.ok()) {
      log::warn(kServerTarget,
                "run history unreadable part-way; sending what was read: " + next.error().full());
      break;
    }
    more = *next;
    if (piece.size() >= kRunPieceBytes || !more) {
      CO_TRY(co_await out.write_piece(piece, false));
      piece.clear();
    }
  }
  piece += ']';
  if (reply.events_left_out) piece += run_detail_tail(reply.events_left_out());
  piece += "}}";
  co_return co_await out.write_piece(piece, true);
}

enum class ReadEnd { kLine, kIdle, kLineTooSlow, kEvicted };

struct NextLine {
  ReadEnd end = ReadEnd::kLine;
  Result<std::optional<std::string>> line = std::optional<std::string>();
};

// The next request line, within the limits: the connection may wait up to
// idle_limit for the line's first byte, and the line must end within
// line_limit of it. Eviction ends either wait at once.
async::awaitable<NextLine> next_line(platform::LocalStream& stream, const IpcServerOptions& options,
                                     ConnectionState& state) {
  async::Clock& clock = async::current_clock();
  if (stream.buffered() == 0) {
    auto started = async::task(stream.wait_for_data());
    auto idle = async::until(clock.now() + options.idle_limit, clock);
    auto evicted = async::cancelled(state.evict);
    auto woke =
        co_await async::select_biased(std::move(started), std::move(idle), std::move(evicted));
    if (woke.index() == 1) co_return NextLine{ReadEnd::kIdle};
    if (woke.index() == 2) co_return NextLine{ReadEnd::kEvicted};
    Status got = std::move(std::get<0>(woke));
    if (!got.ok()) {
      NextLine failed;
      failed.line = Err(std::move(got).error());
      co_return failed;
    }
  }
  if (stream.line_ready()) {
    // Already here: no timer or child task for it.
    auto ready = co_await stream.read_line();
    NextLine out;
    out.line = std::move(ready);
    co_return out;
  }
  auto read = async::task(stream.read_line());
  auto slow = async::until(clock.now() + options.line_limit, clock);
  auto evicted = async::cancelled(state.evict);
  auto woke = co_await async::select_biased(std::move(read), std::move(slow), std::move(evicted));
  if (woke.index() == 1) co_return NextLine{ReadEnd::kLineTooSlow};
  if (woke.index() == 2) co_return NextLine{ReadEnd::kEvicted};
  NextLine out;
  out.line = std::move(std::get<0>(woke));
  co_return out;
}

RpcError busy_error(std::string message) { return RpcError{kServerBusyCode, std::move(message)}; }

async::awaitable<void> connection_loop(platform::LocalStream& stream, ServerShared& shared,
                                       ConnectionState& state) {
  // The stream was accepted on the listener's context; its waits belong here.
  stream.move_to(co_await boost::asio::this_coro::executor);
  IpcHandlers& handlers = *shared.handlers;
  const IpcServerOptions& options = shared.options;
  StreamFrameWriter out(stream, options.write_limit);
  auto log_error = [&shared](const Error& error) {
    shared.conn_errors.warn("ipc conn error: " + error.full());
  };
  for (;;) {
    state.idle_since = async::current_clock().now();
    state.between_requests = true;
    if (state.evict.is_cancelled()) co_return;
    NextLine next = co_await next_line(stream, options, state);
    state.between_requests = false;
    switch (next.end) {
      case ReadEnd::kIdle:
        log::debug(kServerTarget, "closing IPC connection that sent no request in time");
        co_return;
      case ReadEnd::kLineTooSlow:
        log::debug(kServerTarget, "closing IPC connection whose request line did not end in time");
        co_return;
      case ReadEnd::kEvicted:
        log::debug(kServerTarget, "closing idle IPC connection to make room for a new client");
        co_return;
      case ReadEnd::kLine:
        break;
    }
    auto& read = next.line;
    if (!read.ok()) {
      const Error& error = read.error();
      if (platform::is_line_too_long(error) || platform::is_read_budget_spent(error)) {
        // The rest of the stream cannot be framed (or held): answer, then close.
        auto reply = platform::is_line_too_long(error)
                         ? error_reply(invalid_request_error(error.message()))
                         : error_reply(busy_error("daemon busy: " + error.message()));
        auto written = co_await out.write(reply);
        if (!written.ok()) log_error(written.error());
        co_return;
      }
      log_error(error);
      co_return;
    }
    if (!read.value()) co_return;  // the client closed its end
    std::string line = std::move(*read.value());
    if (!util::is_valid_utf8(line)) {
      log_error(Error("stream did not contain valid UTF-8"));
      co_return;
    }
    std::string_view text = util::trim(line);
    if (text.empty()) continue;

    auto request = deserialize_request(text, Revision::kDesktop);
    // A large line's memory goes back before the request is served.
    std::string().swap(line);
    Response reply;
    bool stop = false;
    if (request.ok() && std::holds_alternative<request::RunsGet>(*request)) {
      bool written_any = false;
      Status served = co_await serve_run(std::get<request::RunsGet>(std::move(request).value()),
                                         handlers, out, written_any);
      state.served = true;
      if (served.ok()) continue;
      if (written_any) {
        log_error(served.error());
        co_return;
      }
      reply = error_reply(handler_failure_error(served.error()));
    } else if (!request.ok()) {
      reply = error_reply(invalid_request_error(request.error().message()));
    } else {
      auto handled =
          co_await dispatch(std::move(request).value(), stream, shared, state, out, stop);
      if (!handled.ok() && handled.error().message() == kSubscriberLeft) {
        co_return;  // a client that leaves its stream is no fault
      }
      if (!handled.ok() && handled.error().message() == kSubscriberEvicted) {
        log::debug(kServerTarget,
                   "closing the oldest status subscription to make room for a new one");
        co_return;
      }
      if (!handled.ok() && out.dead()) {
        log_error(handled.error());  // nothing more reaches that client
        co_return;
      }
      reply = handled.ok() ? std::move(handled).value()
                           : error_reply(handler_failure_error(handled.error()));
    }
    auto written = co_await out.write(reply);
    state.served = true;
    if (stop) handlers.request_stop();
    if (!written.ok()) {
      log_error(written.error());
      co_return;
    }
  }
}

async::awaitable<void> serve_counted(platform::LocalStream stream,
                                     std::shared_ptr<ServerShared> shared, ConnectionSlot slot) {
  co_await connection_loop(stream, *shared, slot.state());
}

// What a client beyond the limit is told before it is closed.
std::string too_many_clients_frame() {
  return serialize_response(error_reply(busy_error(std::string(kTooManyClients))));
}

// The refusal when the socket could not take it at once.
async::awaitable<void> refuse_busy(platform::LocalStream stream,
                                   std::shared_ptr<ServerShared> shared) {
  StreamFrameWriter out(stream, shared->options.write_limit);
  (void)co_await out.write(error_reply(busy_error(std::string(kTooManyClients))));
  shared->busy_replies.fetch_sub(1);
}

}  // namespace

RunReply run_reply_of(RunDetail detail) {
  RunReply reply;
  reply.summary = std::move(detail.summary);
  if (detail.truncated) {
    reply.events_left_out = [n = detail.events_left_out] { return n; };
  }
  if (detail.events.empty()) return reply;
  auto events = std::make_shared<std::vector<nlohmann::json>>(std::move(detail.events));
  reply.next_events = [events](std::string& out) -> async::awaitable<Result<bool>> {
    for (std::size_t i = 0; i < events->size(); ++i) {
      if (i > 0) out.push_back(',');
      out += (*events)[i].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    co_return false;
  };
  return reply;
}

async::awaitable<Result<RunDetail>> collect_run_reply(RunReply reply) {
  std::string text = "[";
  bool more = static_cast<bool>(reply.next_events);
  while (more) {
    CO_TRY_ASSIGN(more, co_await reply.next_events(text));
  }
  text += "]";
  RunDetail detail;
  detail.summary = std::move(reply.summary);
  detail.events_left_out = reply.events_left_out ? reply.events_left_out() : 0;
  detail.truncated = detail.events_left_out > 0;
  auto events = nlohmann::json::parse(text, nullptr, false);
  if (events.is_discarded()) co_return Err(Error("run events are not a JSON array"));
  for (auto& e : events) detail.events.push_back(std::move(e));
  co_return detail;
}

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
  auto shared = std::make_shared<ServerShared>(std::move(handlers), options);
  stream.set_max_line(options.max_line);
  stream.set_read_budget(shared->budget);
  ConnectionState state;
  co_await connection_loop(stream, *shared, state);
}

async::awaitable<void> run_ipc_server(std::unique_ptr<IpcAcceptor> acceptor,
                                      std::shared_ptr<IpcHandlers> handlers,
                                      IpcServerOptions options) {
  auto shared = std::make_shared<ServerShared>(std::move(handlers), options);
  const auto executor = co_await boost::asio::this_coro::executor;
  async::Duration backoff = options.accept_backoff_min;
  // A streak of failed accepts is logged once, at its first failure, and its
  // end once: a pipe that cannot make its next instance fails every retry.
  bool failing = false;
  for (;;) {
    auto accepted = co_await acceptor->accept();
    if (!accepted.ok()) {
      const Error& error = accepted.error();
      if (!failing) {
        failing = true;
        const std::string text =
            "accepting IPC client failed; retrying with a back-off: " + error.full();
        if (is_resource_exhaustion(error)) {
          log::warn(kServerTarget, text);
        } else {
          log::error(kServerTarget, text);
        }
        if (options.on_accept_trouble) options.on_accept_trouble(error.full());
      }
      co_await async::sleep_for(backoff);
      backoff = std::min(backoff * 2, options.accept_backoff_max);
      continue;
    }
    if (failing) {
      failing = false;
      log::info(kServerTarget, "accepting IPC clients again");
      if (options.on_accept_trouble) options.on_accept_trouble(std::nullopt);
    }
    backoff = options.accept_backoff_min;
    platform::LocalStream stream = std::move(accepted).value();
    stream.set_max_line(options.max_line);
    stream.set_read_budget(shared->budget);
    auto state = shared->take_slot();
    if (!state) {
      shared->refusals.warn(fmt::format(
          "refusing IPC client: {} connections already open, all in use", options.max_connections));
      // A fresh socket takes a line this short at once: no task, no bound.
      if (Result<bool> told = stream.try_write_line(too_many_clients_frame()); told.ok() && *told)
        continue;
      if (shared->busy_replies.fetch_add(1) >= options.busy_replies) {
        shared->busy_replies.fetch_sub(1);
        continue;  // closed unanswered: the answers already in flight say it
      }
      async::spawn(executor, refuse_busy(std::move(stream), shared));
      continue;
    }
    ConnectionSlot slot(shared, std::move(state));
    async::spawn(executor, serve_counted(std::move(stream), shared, std::move(slot)));
  }
}

}  // namespace korvel::ipc
