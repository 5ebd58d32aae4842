// A runner's chat runtime as its runner loop sees it: at most one chat session
// task at a time, the routing of the cloud's chat messages to it, and the
// replies the loop itself sends when it refuses a message or cannot deliver it.
//
//   ChatRuntime chat(inputs);
//   bool ack = co_await chat.on_user_message(std::move(msg), runner_busy);
//   co_await chat.shutdown();   // before a run takes a runner that is not pooled
//
// Everything here runs inside the runner loop's task, one message at a time.
// The session task is separate; the two share only the bounded command channel,
// the turn-active flag (written by the session) and the completion signal.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "cloud/server_msg.h"
#include "state/chat_session.h"
#include "state/runner_instance.h"
#include "util/async/channel.h"
#include "util/async/notify.h"
#include "util/async/oneshot.h"
#include "util/async/runtime.h"
#include "util/async/watch.h"
#include "workspace/pool.h"

namespace korvel::daemon {

inline constexpr std::chrono::seconds kChatShutdownLimit{5};

// What every chat session of the runner is started with.
struct ChatRuntimeInputs {
  state::ChatSessionRunner body;  // absent: messages are refused as "chat_runtime_closed"
  state::OutboundSender outbound;
  std::shared_ptr<const config::RunnerConfig> runner;  // never null
  util::Uuid runner_id;
  std::filesystem::path runner_dir;
  state::DaemonSharedState state;
  std::shared_ptr<state::ApprovalRouterHandle> approval_router;
  std::optional<std::filesystem::path> workdir;  // the pool's clone, when pooled
  std::optional<workspace::WorktreePool> pool;
  std::shared_ptr<async::TaskGroup> work;   // tracks the session tasks (null: untracked)
  std::shared_ptr<state::ChatDrain> drain;  // the daemon's stop (null: a fresh one)
  // Where user messages are admitted (null: they are not kept).
  std::shared_ptr<state::ChatAdmissions> admissions = nullptr;
};

class ChatRuntime {
 public:
  ChatRuntime(async::executor ex, ChatRuntimeInputs inputs);

  // The four routed messages. `runner_busy`: a run is in flight on a runner
  // that is not pooled. Each yields whether the entry is to be acknowledged.
  // None waits for room in the session's mailbox: a full one refuses the
  // message ("chat_turn_active" for warm and user message) unacknowledged.
  boost::asio::awaitable<bool> on_warm(cloud::ServerMsg::ChatWarm msg, bool runner_busy);
  boost::asio::awaitable<bool> on_user_message(cloud::ServerMsg::ChatUserMessage msg,
                                               bool runner_busy);
  boost::asio::awaitable<bool> on_cancel(const cloud::ServerMsg::ChatCancel& msg);
  boost::asio::awaitable<bool> on_close(const cloud::ServerMsg::ChatClose& msg);

  // Silently ends the session (Stop) and waits at most 5 s for it; one that
  // takes longer ends on its own later, and until it has, no new session
  // starts (it may still hold the chat worktree). No session: returns at once.
  boost::asio::awaitable<void> shutdown();
  // Asks the session to close, telling the cloud (Shutdown), and hands back its
  // completion signal without waiting; none without a session.
  boost::asio::awaitable<std::optional<async::OneshotReceiver<bool>>> close_and_shutdown();

  bool exists() const { return handle_.has_value(); }
  bool turn_active() const { return handle_ && handle_->turn_active.borrow(); }
  // The running session's completion signal, for the loop's wait; null when none.
  async::OneshotReceiver<bool>* completion() { return handle_ ? &handle_->done : nullptr; }
  // The loop saw the session end by itself. Commands it had not taken go to a
  // new session of the same chat.
  void ended();

 private:
  struct Handle {
    async::Sender<state::ChatCommand> requests;
    async::WatchReceiver<bool> turn_active;
    util::Uuid chat_session_id;
    async::OneshotReceiver<bool> done;
    async::Notify close_signal;
    std::shared_ptr<state::ChatHandback> handback;
  };

  // Shared by warm and user message: the busy check, the session choice and
  // the delivery. `command` is what is delivered.
  boost::asio::awaitable<bool> route_opening(bool is_warm, util::Uuid chat_session_id,
                                             state::ChatCommand command, bool runner_busy);
  void start(util::Uuid chat_session_id);
  // The admission of a user message, and its withdrawal when the message is
  // refused after all (state::ChatAdmissions).
  boost::asio::awaitable<void> admit(util::Uuid chat_session_id, util::Uuid message_id);
  boost::asio::awaitable<void> withdraw(std::optional<util::Uuid> message_id);
  // The session stopped taking commands (it ended by itself): what it had not
  // taken is carried to the next session of its chat, and its end is awaited
  // as a stopped session's is.
  boost::asio::awaitable<void> retire_ended_session();
  void carry_handback(Handle& handle);
  bool previous_session_running();
  void send_reply(cloud::ClientMsg message);
  void send_refusal(bool is_warm, util::Uuid chat_session_id, const char* code);

  async::executor ex_;
  ChatRuntimeInputs in_;
  std::optional<Handle> handle_;
  // A stopped session that had not ended within the limit.
  std::optional<async::OneshotReceiver<bool>> draining_;
  // Commands an ended session had not taken, for the next session of its chat.
  util::Uuid carried_for_;
  std::vector<state::ChatCommand> carried_;
};

}  // namespace korvel::daemon
