#include "daemon/chat_runtime.h"

#include <nlohmann/json.hpp>

#include "state/chat_admissions.h"
#include "state/log_target.h"
#include "util/async/blocking.h"
#include "util/async/timeout.h"
#include "util/log.h"

namespace korvel::daemon {

namespace log = util::log;

namespace {

constexpr std::string_view kChatRouteTarget = state::kSupervisorLogTarget;

// The session's body, then its completion signal. A session cancelled by the
// daemon's stop drops the signal unsent, which the loop reads as ended too.
boost::asio::awaitable<void> chat_session_task(state::ChatSessionRunner body,
                                               state::ChatSessionContext context,
                                               async::OneshotSender<bool> done) {
  co_await body(std::move(context));
  done.send(true);
}

// Replies the loop sends are best-effort: their outcome is dropped unlogged.
boost::asio::awaitable<void> post_chat_reply(state::OutboundSender sender,
                                             cloud::ClientMsg message) {
  Status sent = co_await runner_out_send(std::move(sender), std::move(message));
  (void)sent;
}

cloud::ClientMsg warm_event(util::Uuid chat_session_id, std::string kind, nlohmann::json payload) {
  cloud::ClientMsg::ChatEvent event;
  event.chat_session_id = chat_session_id;
  event.bridge_seq = 0;
  event.kind = std::move(kind);
  event.payload = std::move(payload);
  return event;
}

cloud::ClientMsg chat_failed(util::Uuid chat_session_id, std::string code, std::string detail) {
  cloud::ClientMsg::ChatFailed failed;
  failed.chat_session_id = chat_session_id;
  failed.code = std::move(code);
  failed.detail = std::move(detail);
  failed.failed_at = util::system_clock().now();
  return failed;
}

const char* refusal_detail(std::string_view code) {
  if (code == "runner_busy") return "runner has an active task";
  if (code == "chat_turn_active") return "runner has an active chat turn";
  return "chat runtime closed before accepting message";
}

}  // namespace

ChatRuntime::ChatRuntime(async::executor ex, ChatRuntimeInputs inputs)
    : ex_(std::move(ex)), in_(std::move(inputs)) {}

void ChatRuntime::send_reply(cloud::ClientMsg message) {
  async::spawn(ex_, post_chat_reply(in_.outbound, std::move(message)));
}

void ChatRuntime::send_refusal(bool is_warm, util::Uuid chat_session_id, const char* code) {
  const std::string_view c = code;
  if (is_warm && c == "chat_runtime_closed") {
    send_reply(warm_event(chat_session_id, "chat_warm_failed",
                          {{"detail", "chat runtime closed before accepting warm request"}}));
  } else if (is_warm) {
    send_reply(warm_event(chat_session_id, "chat_warm_skipped", {{"reason", code}}));
  } else {
    send_reply(chat_failed(chat_session_id, code, refusal_detail(c)));
  }
}

void ChatRuntime::start(util::Uuid chat_session_id) {
  auto [requests, mailbox] = async::channel<state::ChatCommand>(state::kChatMailboxCapacity);
  auto [turn_tx, turn_rx] = async::watch<bool>(false);
  auto [done_tx, done_rx] = async::oneshot<bool>();
  // A previous handle is dropped without waiting for its session.
  async::Notify close_signal;
  auto handback = std::make_shared<state::ChatHandback>();
  handle_ = Handle{std::move(requests), std::move(turn_rx), chat_session_id,
                   std::move(done_rx),  close_signal,       handback};
  // What the chat's previous session had not taken comes first, in its order
  // (the mailbox holds more than a session's backlog of them).
  if (carried_for_ == chat_session_id) {
    for (state::ChatCommand& command : carried_)
      (void)handle_->requests.try_send(std::move(command));
  }
  carried_.clear();

  state::ChatSessionContext context{chat_session_id,     in_.outbound,       *in_.runner,
                                    in_.runner_id,       in_.runner_dir,     in_.state,
                                    in_.approval_router, in_.workdir,        in_.pool,
                                    std::move(mailbox),  std::move(turn_tx), close_signal};
  if (in_.drain) context.drain = in_.drain;
  context.handback = std::move(handback);
  context.admissions = in_.admissions;
  auto task = chat_session_task(in_.body, std::move(context), std::move(done_tx));
  if (in_.work) {
    in_.work->spawn(std::move(task));
  } else {
    async::spawn(ex_, std::move(task));
  }
}

boost::asio::awaitable<bool> ChatRuntime::route_opening(bool is_warm, util::Uuid chat_session_id,
                                                        state::ChatCommand command,
                                                        bool runner_busy) {
  if (runner_busy) {
    send_refusal(is_warm, chat_session_id, "runner_busy");
    co_return false;
  }
  if (handle_ && handle_->chat_session_id == chat_session_id && handle_->requests.is_closed()) {
    co_await retire_ended_session();
  }
  if (handle_) {
    // A running turn is never interrupted, by its own session or another.
    if (handle_->turn_active.borrow()) {
      send_refusal(is_warm, chat_session_id, "chat_turn_active");
      co_return false;
    }
    if (handle_->chat_session_id != chat_session_id) co_await shutdown();
  }
  if (!handle_ && previous_session_running()) {
    // Its agent or its persistence step may still use the chat worktree; the
    // cloud offers the message again, since it is not acknowledged.
    send_refusal(is_warm, chat_session_id, "runner_busy");
    co_return false;
  }
  if (!in_.body) {
    // This daemon was built without chat sessions: nothing could take it.
    send_refusal(is_warm, chat_session_id, "chat_runtime_closed");
    co_return true;
  }
  // A user message is on record before its session can take it, and so
  // before its acknowledgement is queued: from here on a killed daemon leaves
  // the next one the message to report, and a refusal below takes it back.
  std::optional<util::Uuid> admitted;
  if (const auto* user = std::get_if<state::chat_command::UserMessage>(&command)) {
    if (in_.admissions) {
      admitted = user->message_id;
      co_await admit(chat_session_id, *admitted);
    }
  }
  if (!handle_) start(chat_session_id);
  // Never waits for room: a session that does not take its commands must not
  // hold up the runs and cancels behind it. A full mailbox refuses the
  // message unacknowledged, so the cloud offers it again.
  const async::SendStatus delivered = handle_->requests.try_send(std::move(command));
  if (delivered == async::SendStatus::full) {
    log::warn(kChatRouteTarget, "chat session mailbox full; message refused",
              {{"chat_session_id", chat_session_id.to_string()}});
    co_await withdraw(admitted);
    send_refusal(is_warm, chat_session_id, "chat_turn_active");
    co_return false;
  }
  if (delivered == async::SendStatus::closed) {
    // The session ended by itself between the look and the send: the message
    // goes to the chat's next session with what the ended one left.
    co_await retire_ended_session();
    if (!handle_ && !previous_session_running()) start(chat_session_id);
    if (!handle_ || handle_->requests.try_send(std::move(command)) != async::SendStatus::sent) {
      co_await withdraw(admitted);
      send_refusal(is_warm, chat_session_id, "runner_busy");
      co_return false;
    }
  }
  co_return true;
}

boost::asio::awaitable<void> ChatRuntime::admit(util::Uuid chat_session_id, util::Uuid message_id) {
  auto record = [admissions = in_.admissions, chat_session_id, message_id] {
    return admissions->admit(chat_session_id, message_id);
  };
  Status recorded = co_await async::spawn_blocking(std::move(record));
  if (!recorded.ok()) {
    log::warn(kChatRouteTarget, "chat message not on record; a crash now would lose it unreported",
              {{"chat_session_id", chat_session_id.to_string()},
               {"message_id", message_id.to_string()},
               {"error", recorded.error().full()}});
  }
}

boost::asio::awaitable<void> ChatRuntime::withdraw(std::optional<util::Uuid> message_id) {
  if (!message_id) co_return;
  auto forget = [admissions = in_.admissions, id = *message_id] { admissions->withdraw(id); };
  co_await async::spawn_blocking(std::move(forget));
}

void ChatRuntime::carry_handback(Handle& handle) {
  std::lock_guard lock(handle.handback->m);
  carried_for_ = handle.chat_session_id;
  carried_ = std::exchange(handle.handback->commands, {});
}

boost::asio::awaitable<void> ChatRuntime::retire_ended_session() {
  std::optional<Handle> handle = std::move(handle_);
  handle_.reset();
  if (!handle) co_return;
  carry_handback(*handle);
  auto ended = co_await async::with_timeout(handle->done.recv(), kChatShutdownLimit);
  if (!ended) draining_ = std::move(handle->done);
}

void ChatRuntime::ended() {
  std::optional<Handle> handle = std::move(handle_);
  handle_.reset();
  if (!handle) return;
  carry_handback(*handle);
  if (carried_.empty() || !in_.body) return;
  log::info(kChatRouteTarget, "chat messages that reached an ending session go to a new one",
            {{"chat_session_id", handle->chat_session_id.to_string()}, {"count", carried_.size()}});
  start(handle->chat_session_id);
}

boost::asio::awaitable<bool> ChatRuntime::on_warm(cloud::ServerMsg::ChatWarm msg,
                                                  bool runner_busy) {
  state::chat_command::Warm warm;
  warm.cwd = std::move(msg.cwd);
  warm.local_thread_id = std::move(msg.local_thread_id);
  warm.local_session_id = std::move(msg.local_session_id);
  warm.mode = std::move(msg.mode);
  auto routing =
      route_opening(true, msg.chat_session_id, state::ChatCommand(std::move(warm)), runner_busy);
  co_return co_await std::move(routing);
}

boost::asio::awaitable<bool> ChatRuntime::on_user_message(cloud::ServerMsg::ChatUserMessage msg,
                                                          bool runner_busy) {
  state::chat_command::UserMessage user;
  user.content = std::move(msg.content);
  user.content_parts = std::move(msg.content_parts);
  user.cwd = std::move(msg.cwd);
  user.model = std::move(msg.model);
  user.local_thread_id = std::move(msg.local_thread_id);
  user.local_session_id = std::move(msg.local_session_id);
  user.message_id = msg.message_id;
  auto routing =
      route_opening(false, msg.chat_session_id, state::ChatCommand(std::move(user)), runner_busy);
  co_return co_await std::move(routing);
}

boost::asio::awaitable<bool> ChatRuntime::on_cancel(const cloud::ServerMsg::ChatCancel& msg) {
  log::info(
      kChatRouteTarget, "chat_cancel received",
      {{"chat_session_id", msg.chat_session_id.to_string()}, {"reason", msg.reason.value_or("")}});
  if (!handle_ || handle_->chat_session_id != msg.chat_session_id) co_return true;
  state::ChatCommand cancel = state::chat_command::Cancel{msg.reason};
  // A session that has ended has no turn to cancel; a full mailbox leaves the
  // cancel to the cloud's next offer.
  co_return handle_->requests.try_send(std::move(cancel)) != async::SendStatus::full;
}

boost::asio::awaitable<bool> ChatRuntime::on_close(const cloud::ServerMsg::ChatClose& msg) {
  log::info(
      kChatRouteTarget, "chat_close received",
      {{"chat_session_id", msg.chat_session_id.to_string()}, {"reason", msg.reason.value_or("")}});
  if (!handle_) {
    cloud::ClientMsg::ChatClosed closed;
    closed.chat_session_id = msg.chat_session_id;
    closed.closed_at = util::system_clock().now();
    send_reply(std::move(closed));
    co_return true;
  }
  if (handle_->chat_session_id != msg.chat_session_id) co_return true;
  state::ChatCommand close = state::chat_command::Close{msg.reason};
  // A session that has ended has closed already; a full mailbox leaves the
  // close to the cloud's next offer.
  co_return handle_->requests.try_send(std::move(close)) != async::SendStatus::full;
}

boost::asio::awaitable<void> ChatRuntime::shutdown() {
  std::optional<Handle> handle = std::move(handle_);
  handle_.reset();
  if (!handle) co_return;
  state::ChatCommand stop = state::chat_command::Stop{};
  // Bounded like the wait for the end: a session whose mailbox stays full is
  // left to end by itself (a session that has ended needs no request).
  auto sending = handle->requests.send(std::move(stop));
  auto sent = co_await async::with_timeout(std::move(sending), kChatShutdownLimit);
  (void)sent;
  auto ended = co_await async::with_timeout(handle->done.recv(), kChatShutdownLimit);
  if (!ended) draining_ = std::move(handle->done);
}

bool ChatRuntime::previous_session_running() {
  if (!draining_) return false;
  if (draining_->try_recv().status == async::RecvStatus::empty) return true;
  draining_.reset();
  return false;
}

boost::asio::awaitable<std::optional<async::OneshotReceiver<bool>>>
ChatRuntime::close_and_shutdown() {
  std::optional<Handle> handle = std::move(handle_);
  handle_.reset();
  if (!handle) co_return std::nullopt;
  state::ChatCommand shutdown = state::chat_command::Shutdown{};
  auto sending = handle->requests.send(std::move(shutdown));
  auto sent = co_await async::with_timeout(std::move(sending), kChatShutdownLimit);
  // The close signal reaches a session whose mailbox stays full.
  if (!sent) handle->close_signal.notify_waiters();
  co_return std::move(handle->done);
}

}  // namespace korvel::daemon
