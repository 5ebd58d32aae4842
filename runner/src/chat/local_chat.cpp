/*
 * Runs chat sessions inside the daemon for clients on its local IPC endpoint. A request finds or
 * starts a LocalSession, puts a command in its mailbox and, where it expects replies, attaches a
 * sink beforehand. The session's outbound messages come back through pump_replies, which turns
 * them into IPC replies and publishes them to every attached sink; stream then writes them to the
 * client until one ends the exchange. When the session's coroutine finishes, its sinks are closed
 * and it leaves the map, so a later request with the same id starts a new one.
 */
#include "chat/local_chat.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "cloud/client_msg.h"
#include "cloud/outbound.h"
#include "config/path_compare.h"
#include "ipc/endpoint.h"
#include "ipc/server.h"
#include "state/approval_router_handle.h"
#include "state/chat_session.h"
#include "state/runner_instance.h"
#include "state/shared_state.h"
#include "util/async/async.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/time.h"

namespace korvel::chat {
namespace {

namespace cmd = state::chat_command;
constexpr std::string_view kLocalChatTarget = "korvel::chat::local";

// A refusal is an ordinary reply wrapped in a successful Result. The exchanges below return Err
// only when writing to the client failed.
ipc::Response error_reply(std::int64_t code, std::string message) {
  return ipc::response::Error{ipc::RpcError{code, std::move(message)}};
}

// The chat messages a session sends, as the replies of the same names.
std::optional<ipc::Response> as_reply(cloud::ClientMsg msg) {
  using C = cloud::ClientMsg;
  namespace r = ipc::response;
  // The message is owned here, so its JSON payload can be moved into the reply instead of copied.
  if (auto* m = msg.get_if<C::ChatStarted>()) {
    return r::ChatStarted{m->chat_session_id, m->local_thread_id, m->local_session_id,
                          m->started_at};
  }
  if (auto* m = msg.get_if<C::ChatMessageStarted>()) {
    return r::ChatMessageStarted{m->chat_session_id, m->message_id, m->turn_id, m->started_at};
  }
  if (auto* m = msg.get_if<C::ChatEvent>()) {
    return r::ChatEvent{m->chat_session_id, m->bridge_seq, m->kind, std::move(m->payload)};
  }
  if (auto* m = msg.get_if<C::ChatApprovalRequest>()) {
    return r::ChatApprovalRequest{
        m->chat_session_id, m->local_approval_id, m->kind, std::move(m->payload),
        m->reason,          m->expires_at};
  }
  if (auto* m = msg.get_if<C::ChatMessageCompleted>()) {
    return r::ChatMessageCompleted{m->chat_session_id,   m->message_id, m->turn_id,
                                   m->assistant_message, m->status,     m->completed_at};
  }
  if (auto* m = msg.get_if<C::ChatFailed>()) {
    return r::ChatFailed{m->chat_session_id, m->code, m->detail, m->failed_at};
  }
  if (auto* m = msg.get_if<C::ChatClosed>()) {
    return r::ChatClosed{m->chat_session_id, m->closed_at};
  }
  // Any other message has no local counterpart, and pump_replies drops it.
  return std::nullopt;
}

// One local chat session: its mailbox, its close signal and the exchanges
// that stream its replies.
struct LocalSession {
  util::Uuid id;
  std::string runner_name;
  // A bounded channel, so a send can have to wait for room; commands go through deliver, which
  // limits that wait.
  async::Sender<state::ChatCommand> mailbox;
  async::Notify close_signal;
  // The same router the session's context gets, so decide can resolve the approvals this session
  // asked for.
  std::shared_ptr<state::ApprovalRouterHandle> router;
  state::DaemonSharedState state;
  // The session works in the runner's own folder (no pool, no folder of the
  // desktop's own): a run there excludes its turns, as it does a cloud chat's.
  bool shares_runner_folder = false;

  // The runner's active run matters only to a session that shares its folder; one with a pool or a
  // folder of its own is never busy in this sense.
  bool runner_busy() const { return shares_runner_folder && state.record->run_active.get(); }

  // Held for short, synchronous sections and never across a co_await.
  std::mutex m;
  // One sender for each exchange now listening. Several can be attached at once, for example a
  // send that is streaming and a close that waits for chat_closed.
  std::map<std::uint64_t, async::UnboundedSender<ipc::Response>> sinks;  // guarded by m
  // Keys only count up, so a late detach cannot remove the sink of a newer exchange.
  std::uint64_t next_sink = 0;                                           // guarded by m
  // True while a send exchange is open. A second send is then refused and a warm-up is
  // acknowledged without being delivered.
  bool sending = false;                                                  // guarded by m
  // Set once by end and never cleared; it keeps attach from adding a sink that nobody would close
  // any more.
  bool ended = false;                                                    // guarded by m

  // A receiver of every reply from now on; closed when the session ends.
  std::pair<std::uint64_t, async::Receiver<ipc::Response>> attach() {
    auto [tx, rx] = async::unbounded_channel<ipc::Response>();
    std::lock_guard lock(m);
    std::uint64_t key = next_sink++;
    // After the end the sender is not stored and dies with this call, so the receiver reads as
    // closed at once and stream answers with an error instead of waiting for ever.
    if (!ended) sinks.emplace(key, std::move(tx));
    return {key, std::move(rx)};
  }
  void detach(std::uint64_t key) {
    std::lock_guard lock(m);
    // Harmless when end has already cleared the map: erasing an absent key does nothing.
    sinks.erase(key);
  }
  void publish(const ipc::Response& reply) {
    std::lock_guard lock(m);
    // Each sink gets its own copy. The channels are unbounded, so a slow client delays neither the
    // session nor the other exchanges; its replies pile up until it detaches.
    for (auto& [key, tx] : sinks) tx.send(reply);
  }
  void end() {
    std::lock_guard lock(m);
    ended = true;
    // Destroying the senders closes the receivers, which wakes every exchange still waiting in
    // stream or close.
    sinks.clear();
  }
};

// Forwards the session's outbound messages to its exchanges until the last
// sender (the session and its background posts) is gone.
async::awaitable<void> pump_replies(std::shared_ptr<LocalSession> session,
                                    async::Receiver<cloud::RunnerOutbound> outbound) {
  // Shares ownership of the session, so replies sent by background posts after the session's
  // coroutine has finished still find a valid object, though by then no sinks.
  while (auto next = co_await outbound.recv()) {
    if (auto reply = as_reply(std::move(next->message))) session->publish(*reply);
  }
}

// Maps chat ids to running sessions and serves the IPC requests on them. It must be owned by a
// shared_ptr, because session_for hands out weak_from_this.
class LocalChatRuntime final : public ipc::ChatRuntime,
                               public std::enable_shared_from_this<LocalChatRuntime> {
 public:
  LocalChatRuntime(state::DaemonHandles handles, state::ChatSessionRunner run_session)
      : handles_(std::move(handles)), run_session_(std::move(run_session)) {}

  // Starts the session if the id is new, delivers a Warm command and streams what follows until
  // the warm-up's outcome.
  async::awaitable<Result<ipc::Response>> warm(ipc::request::ChatWarm r,
                                               ipc::FrameWriter& out) override {
    auto session = co_await session_for(r.chat_session_id, r.runner, r.cwd);
    if (!session.ok()) co_return error_reply(404, session.error().message());
    std::shared_ptr<LocalSession> s = *session;
    {
      std::lock_guard lock(s->m);
      // The running turn ignores a warm-up; nothing would answer this one.
      if (s->sending) co_return ipc::Response(ipc::response::Ack{});
    }
    // Nothing is delivered while the runner works in the shared folder. The skip is written
    // straight to this client with number 0, as it comes from no bridge, and the ack then ends the
    // exchange.
    if (s->runner_busy()) {
      ipc::response::ChatEvent skipped{r.chat_session_id, 0, "chat_warm_skipped",
                                       nlohmann::json{{"reason", "runner_busy"}}};
      ipc::Response skipped_reply(std::move(skipped));
      Status written = co_await out.write(skipped_reply);
      if (!written.ok()) co_return Err(std::move(written).error());
      co_return ipc::Response(ipc::response::Ack{});
    }
    // Attached before the command is delivered; the other way round, a quick session could publish
    // its first replies before anyone listened.
    auto [key, replies] = s->attach();
    std::optional<std::string> mode;
    if (r.mode) mode = std::string(ipc::wire_name(*r.mode));
    state::ChatCommand warm =
        cmd::Warm{r.cwd, r.model, r.local_thread_id, r.local_session_id, std::move(mode)};
    if (!co_await deliver(*s, std::move(warm))) {
      s->detach(key);
      co_return busy_reply();
    }
    // Only these two kinds end the exchange; a chat_event of another kind is passed on as
    // progress.
    auto warm_ends = [](const ipc::Response& reply) {
      const auto* ev = std::get_if<ipc::response::ChatEvent>(&reply);
      return ev && (ev->kind == "chat_warmed" || ev->kind == "chat_warm_failed");
    };
    auto ended = co_await stream(replies, out, warm_ends);
    s->detach(key);
    if (!ended.ok()) co_return Err(std::move(ended).error());
    // The warm-up's outcome goes out as progress (the page learns from it that
    // the session is warm, and which agent session it holds); the exchange
    // ends with ack.
    if (std::holds_alternative<ipc::response::ChatEvent>(*ended)) {
      Status written = co_await out.write(*ended);
      if (!written.ok()) co_return Err(std::move(written).error());
      co_return ipc::Response(ipc::response::Ack{});
    }
    // Only stream's own error reply gets here, since warm_ends accepts nothing but chat events.
    co_return std::move(ended).value();
  }

  // Carries one user message and streams its turn. At most one such exchange is open in a session.
  async::awaitable<Result<ipc::Response>> send(ipc::request::ChatSend r,
                                               ipc::FrameWriter& out) override {
    auto session = co_await session_for(r.chat_session_id, r.runner, r.cwd);
    if (!session.ok()) co_return error_reply(404, session.error().message());
    std::shared_ptr<LocalSession> s = *session;
    {
      // The test and the setting of sending share one locked section. Of two sends arriving
      // together, the first sets the flag and the second reads it as true and gets
      // chat_turn_active; with separate locks both could pass.
      std::lock_guard lock(s->m);
      if (s->sending) {
        co_return ipc::Response(
            ipc::response::ChatFailed{r.chat_session_id, "chat_turn_active",
                                      std::string("a chat turn is already running in this session"),
                                      util::system_clock().now()});
      }
      if (s->runner_busy()) {
        co_return ipc::Response(ipc::response::ChatFailed{r.chat_session_id, "runner_busy",
                                                          std::string("runner has an active task"),
                                                          util::system_clock().now()});
      }
      s->sending = true;
    }
    auto [key, replies] = s->attach();
    const util::Uuid message_id = r.message_id;
    cmd::UserMessage user;
    user.content = std::move(r.content);
    user.cwd = r.cwd;
    user.model = r.model;
    user.local_thread_id = r.local_thread_id;
    user.local_session_id = r.local_session_id;
    user.message_id = message_id;
    state::ChatCommand message = std::move(user);
    // The answer if deliver fails; otherwise stream's result replaces it.
    Result<ipc::Response> ended = busy_reply();
    if (co_await deliver(*s, std::move(message))) {
      // A turn goes on when its client's connection breaks, so the completion of an earlier
      // message can still arrive here. If this exchange sent message B, the completion of A is
      // passed on as progress and only B's ends it. A chat_failed or chat_closed ends it without
      // comparing ids.
      auto send_ends = [message_id](const ipc::Response& reply) {
        if (const auto* done = std::get_if<ipc::response::ChatMessageCompleted>(&reply)) {
          return done->message_id == message_id;
        }
        return std::holds_alternative<ipc::response::ChatFailed>(reply) ||
               std::holds_alternative<ipc::response::ChatClosed>(reply);
      };
      ended = co_await stream(replies, out, send_ends);
    }
    // Reached after a finished turn, a failed write and a refused delivery alike. If sending
    // stayed set, every later send in this session would be refused.
    s->detach(key);
    {
      std::lock_guard lock(s->m);
      s->sending = false;
    }
    co_return ended;
  }

  async::awaitable<Result<ipc::Response>> cancel(ipc::request::ChatCancel r) override {
    // Uses find, not session_for, so cancelling an unknown chat does not start a session for it.
    std::shared_ptr<LocalSession> s = find(r.chat_session_id);
    if (!s) co_return ipc::Response(ipc::response::Ack{});  // nothing runs
    state::ChatCommand cancel_cmd = cmd::Cancel{r.reason};
    if (!co_await deliver(*s, std::move(cancel_cmd))) co_return busy_reply();
    // The ack says that the command is in the mailbox, not that the turn has stopped.
    co_return ipc::Response(ipc::response::Ack{});
  }

  async::awaitable<Result<ipc::Response>> close(ipc::request::ChatClose r) override {
    std::shared_ptr<LocalSession> s = find(r.chat_session_id);
    // The fallback reply, stamped with the time of the request; the session's own chat_closed
    // replaces it if one arrives in time.
    ipc::response::ChatClosed closed{r.chat_session_id, util::system_clock().now()};
    if (!s) co_return ipc::Response(closed);  // closed already, or never opened
    // Attached before the command goes out, so the chat_closed it causes cannot be missed.
    auto [key, replies] = s->attach();
    state::ChatCommand close_cmd = cmd::Close{r.reason};
    if (!co_await deliver(*s, std::move(close_cmd))) {
      s->detach(key);
      co_return busy_reply();
    }
    // Wait for the session's own chat_closed (a running turn completes first).
    for (;;) {
      // The limit applies to each reply, not to the whole close: a running turn that keeps sending
      // replies restarts it every time, and only a silence of that length ends the wait.
      auto next = co_await async::with_timeout(replies.recv(), kLocalChatCommandWait);
      if (!next || !*next) break;  // gone quiet or ended: it is closing all the same
      if (auto* got = std::get_if<ipc::response::ChatClosed>(&**next)) {
        closed = *got;
        break;
      }
    }
    s->detach(key);
    co_return ipc::Response(closed);
  }

  // Answers a pending approval. It goes to the router directly and not through the mailbox, so a
  // full mailbox does not hold it up.
  async::awaitable<Result<ipc::Response>> decide(ipc::request::ChatDecide r) override {
    std::shared_ptr<state::ApprovalRouterHandle> router;
    state::DaemonSharedState state;
    // Copies what is needed out of the session, so the session itself need not be kept for the
    // await below. An unknown id leaves router null, which the next check reports.
    if (std::shared_ptr<LocalSession> s = find(r.chat_session_id)) {
      router = s->router;
      state = s->state;
    }
    if (!router) {
      co_return error_reply(
          404, fmt::format("no chat session {} on this daemon", r.chat_session_id.to_string()));
    }
    auto resolved = co_await router->resolve_approval(r.chat_session_id, r.local_approval_id,
                                                      r.decision, ipc::ApprovalSource::Local);
    if (!resolved) {
      co_return error_reply(404, fmt::format("no pending approval {} in chat session {}",
                                             r.local_approval_id, r.chat_session_id.to_string()));
    }
    // Published only after an approval was really resolved, so a failed lookup announces no
    // change.
    state::publish_status_change(state);
    co_return ipc::Response(ipc::response::Ack{});
  }

 private:
  static ipc::Response busy_reply() {
    return error_reply(503, "the chat session did not take the request in time");
  }

  // Returns shared ownership, so a session that ends and is erased right after the lock is
  // released stays valid for the caller.
  std::shared_ptr<LocalSession> find(const util::Uuid& id) {
    std::lock_guard lock(m_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
  }

  // Waits a bounded time for room in the session's mailbox.
  async::awaitable<bool> deliver(LocalSession& s, state::ChatCommand command) {
    auto sending = s.mailbox.send(std::move(command));
    auto sent = co_await async::with_timeout(std::move(sending), kLocalChatCommandWait);
    // False in two cases: the wait ran out, leaving sent empty, or the send itself reported
    // failure. Callers answer both with busy_reply.
    co_return sent&&* sent;
  }

  // Passes replies on as progress until `ends` says one ends the exchange.
  template <typename Ends>
  async::awaitable<Result<ipc::Response>> stream(async::Receiver<ipc::Response>& replies,
                                                 ipc::FrameWriter& out, Ends ends) {
    // The reply that ends the exchange is returned, not written, so the caller decides how it goes
    // out: send returns it as the final answer, while warm writes it as progress and ends with an
    // ack.
    for (;;) {
      std::optional<ipc::Response> reply = co_await replies.recv();
      if (!reply)
        co_return error_reply(500, "the chat session ended before the exchange completed");
      if (ends(*reply)) co_return std::move(*reply);
      Status written = co_await out.write(*reply);
      if (!written.ok()) co_return Err(std::move(written).error());
    }
  }

  // The session of `id`, started on the named (or first) runner when new.
  async::awaitable<Result<std::shared_ptr<LocalSession>>> session_for(
      util::Uuid id, const std::optional<std::string>& runner_name,
      const std::optional<std::string>& cwd) {
    // An existing session is returned as it is; the runner name and folder of a request count only
    // when it creates the session.
    if (auto s = find(id)) co_return s;
    std::optional<state::RunnerInstance> runner;
    for (state::RunnerInstance& r : handles_.registry->lookup_runner()) {
      if (!runner_name || r.name == *runner_name) {
        runner = std::move(r);
        break;
      }
    }
    if (!runner) {
      co_return Err(runner_name ? Error::format("no runner named {} on this daemon", *runner_name)
                                : Error("this daemon has no runners"));
    }
    async::executor ex = co_await boost::asio::this_coro::executor;
    // Stays empty when the runner has no workdir or the pools hold none for it; the session then
    // works in a plain folder.
    std::optional<workspace::WorktreePool> pool;
    if (runner->config->workdir) {
      auto pools = co_await handles_.pools->read();
      auto it = pools->find(*runner->config->workdir);
      if (it != pools->end()) pool = it->second;
    }
    // Looked up again because the coroutine may have been suspended since find, and another
    // request could have started the same id meanwhile. Nothing is awaited from here to the
    // return, so the lookup and the insertion below happen under one lock.
    std::lock_guard lock(m_);
    if (auto it = sessions_.find(id); it != sessions_.end()) co_return it->second;

    auto [out_tx, out_rx] = async::unbounded_channel<cloud::RunnerOutbound>();
    auto [mail_tx, mail_rx] = async::channel<state::ChatCommand>(state::kChatMailboxCapacity);
    auto [active_tx, active_rx] = async::watch<bool>(false);
    auto s = std::make_shared<LocalSession>();
    s->id = id;
    s->runner_name = runner->name;
    s->mailbox = mail_tx;
    s->router = runner->approval_router;
    s->state = runner->state;
    // A folder the desktop names is the chat's own unless it is (or lies
    // inside, or holds) the runner's working folder, compared resolved: a run
    // works there, and the busy rules hold between them.
    const std::filesystem::path asked = cwd ? util::path_from_utf8(*cwd) : std::filesystem::path();
    // With the runner in /srv/app, asking for /srv/app/sub overlaps and is not an own folder,
    // /srv/chat1 is one, and a relative path such as chat1 is not. With a pool the folder asked
    // for is ignored.
    const bool own_folder = !pool && cwd && asked.is_absolute() &&
                            !config::paths_overlap(asked, runner->config->workspace.working_dir);
    // Drives runner_busy: true exactly when the session has neither a pool nor a folder of its
    // own.
    s->shares_runner_folder = !pool && !own_folder;

    state::ChatSessionContext ctx{
        id,
        state::OutboundSender::queued(std::move(out_tx), runner->runner_id),
        *runner->config,
        runner->runner_id,
        runner->data_dir,
        runner->state,
        runner->approval_router,
        pool ? std::optional(pool->canonical()) : std::nullopt,
        pool,
        std::move(mail_rx),
        std::move(active_tx),
        s->close_signal,
        runner->chat_drain};
    // The desktop keeps a folder of its own for each chat, apart from the
    // runner's working copy: a local chat works in the absolute folder its
    // first request names (the pipe admits only this user's processes); one
    // in the runner's folder, or a relative one, lies in the runner's
    // workspace.
    if (own_folder) ctx.runner.workspace.working_dir = asked;
    // Registered before the coroutine is spawned, so that even a session that ends at once finds
    // its entry to remove.
    sessions_.emplace(id, s);
    util::log::info(kLocalChatTarget, "local chat session started",
                    {{"chat_session_id", id.to_string()}, {"runner", runner->name}});
    spawn(ex, pump_replies(s, std::move(out_rx)));
    // The weak pointer keeps a running session from holding the runtime alive.
    spawn(ex, run_session(weak_from_this(), s, run_session_, std::move(ctx)));
    co_return s;
  }

  static async::awaitable<void> run_session(std::weak_ptr<LocalChatRuntime> runtime,
                                            std::shared_ptr<LocalSession> s,
                                            state::ChatSessionRunner body,
                                            state::ChatSessionContext ctx) {
    // Cleans up in a destructor so that it also happens when the body throws or the coroutine is
    // destroyed before finishing.
    struct Forget {
      std::weak_ptr<LocalChatRuntime> runtime;
      std::shared_ptr<LocalSession> s;
      ~Forget() {
        // Closes the sinks first, whether or not the runtime still exists, so waiting exchanges
        // are released in either case.
        s->end();
        if (auto rt = runtime.lock()) {
          std::lock_guard lock(rt->m_);
          auto it = rt->sessions_.find(s->id);
          // Compares the pointer as well as the id, so only this session's own entry is removed.
          if (it != rt->sessions_.end() && it->second == s) rt->sessions_.erase(it);
        }
      }
    } forget{std::move(runtime), s};
    co_await body(std::move(ctx));
  }

  void spawn(const async::executor& ex, async::awaitable<void> body) {
    // Prefers the daemon's work tracker when there is one; ex is used only without it.
    if (handles_.work) {
      handles_.work->spawn(std::move(body));
    } else {
      async::spawn(ex, std::move(body));
    }
  }

  state::DaemonHandles handles_;
  state::ChatSessionRunner run_session_;
  // Guards the map alone. It is never held together with a session's m, so the two locks have no
  // order to respect.
  std::mutex m_;
  std::map<util::Uuid, std::shared_ptr<LocalSession>> sessions_;  // guarded by m_
};

}  // namespace

std::shared_ptr<ipc::ChatRuntime> make_local_chat_runtime(state::DaemonHandles handles,
                                                          state::ChatSessionRunner run_session) {
  // Must be make_shared or another shared owner: without one weak_from_this is empty, and ended
  // sessions would stay in the map.
  return std::make_shared<LocalChatRuntime>(std::move(handles), std::move(run_session));
}

}  // namespace korvel::chat
