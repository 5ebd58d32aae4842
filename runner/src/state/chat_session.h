// What the runner loop gives a chat session task: the commands on its mailbox
// and the session context fixed at its start.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"
#include "state/approval_router_handle.h"
#include "state/chat_drain.h"
#include "state/log_target.h"
#include "state/outbound_sender.h"
#include "state/shared_state.h"
#include "util/async/channel.h"
#include "util/async/notify.h"
#include "util/async/watch.h"
#include "util/uuid.h"
#include "workspace/pool.h"

namespace korvel::state {

class ChatAdmissions;

// Where a runner's chat sessions, their turns and their posts log: the
// daemon's supervisor module, which the chat runtime belongs to.
inline constexpr std::string_view kChatLogTarget = kSupervisorLogTarget;

// The session's mailbox holds at most this many commands; a full mailbox
// refuses the runner loop's next one.
inline constexpr std::size_t kChatMailboxCapacity = 8;

namespace chat_command {
struct Warm {
  std::optional<std::string> cwd;
  std::optional<std::string> model;
  std::optional<std::string> local_thread_id;
  std::optional<std::string> local_session_id;
  std::optional<std::string> mode;  // the chat_warm's mode, as the cloud sent it
  bool operator==(const Warm&) const = default;
};
struct UserMessage {
  std::string content;
  std::vector<nlohmann::json> content_parts;  // empty when the cloud sent none
  std::optional<std::string> cwd;
  std::optional<std::string> model;
  std::optional<std::string> local_thread_id;
  std::optional<std::string> local_session_id;
  util::Uuid message_id;
  bool operator==(const UserMessage&) const = default;
};
struct Cancel {
  std::optional<std::string> reason;
  bool operator==(const Cancel&) const = default;
};
struct Close {
  std::optional<std::string> reason;
  bool operator==(const Close&) const = default;
};
// The runner loop ends this session to make room for another (silent).
struct Stop {
  bool operator==(const Stop&) const = default;
};
// The runner loop is ending: the session closes and sends `chat_closed`.
struct Shutdown {
  bool operator==(const Shutdown&) const = default;
};
}  // namespace chat_command

using ChatCommand =
    std::variant<chat_command::Warm, chat_command::UserMessage, chat_command::Cancel,
                 chat_command::Close, chat_command::Stop, chat_command::Shutdown>;

// The commands a session that ended by itself had not taken. It closes its
// mailbox and drains it under the lock, so the runner loop, once it sees the
// mailbox closed, finds here every command that went in before: they were
// acknowledged to the cloud and go to a new session of the chat.
struct ChatHandback {
  std::mutex m;
  std::vector<ChatCommand> commands;
};

struct ChatSessionContext {
  util::Uuid chat_session_id;
  OutboundSender outbound;
  config::RunnerConfig runner;
  util::Uuid runner_id;
  std::filesystem::path runner_dir;
  DaemonSharedState state;
  std::shared_ptr<ApprovalRouterHandle> approval_router;
  // The runner's shared work directory and its pool, when it is bound to one
  // whose pool is running.
  std::optional<std::filesystem::path> workdir;
  std::optional<workspace::WorktreePool> pool;
  async::Receiver<ChatCommand> mailbox;
  // Written by the session while a turn runs; the runner loop reads it.
  async::WatchSender<bool> turn_active;
  // Raised by the runner loop to ask the session to close.
  async::Notify close_signal;
  // The daemon's stop (a fresh one, never requested, unless the daemon's own
  // is given).
  std::shared_ptr<ChatDrain> drain = std::make_shared<ChatDrain>();
  std::shared_ptr<ChatHandback> handback = std::make_shared<ChatHandback>();
  // The runner's admitted cloud messages, told when the session takes one;
  // null for a session whose messages are not admitted from the cloud.
  std::shared_ptr<ChatAdmissions> admissions = nullptr;
};

// The chat session task's body (the chat library's run_chat_session); it ends
// when the session has ended.
using ChatSessionRunner = std::function<boost::asio::awaitable<void>(ChatSessionContext context)>;

}  // namespace korvel::state
