// The five chat commands of the front end: chat_warm and chat_send start a
// relay and answer at once; chat_cancel, chat_close and chat_decide wait for
// the daemon's one reply. Each names the workspace whose managed daemon it
// talks to; none starts a daemon or touches the chat history.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/src/chat/chat_relay.h"
#include "desktop/src/managed_runner/managed_paths.h"
#include "ipc/request.h"
#include "util/result.h"

namespace korvel::desktop {
class Args;
}

namespace korvel::chat {

// What the chat commands need of the application.
struct ChatContext {
  boost::asio::any_io_executor executor;  // where relays run
  std::shared_ptr<ChatEventSink> sink;
  std::shared_ptr<ChatState> state;
  managed_runner::AppFolders folders;
  // The bound of a one-shot exchange (a relay has none).
  std::chrono::milliseconds one_shot_limit{std::chrono::seconds(30)};
};

// Every argument any of the five takes; which ones a command reads is decided
// by its name.
struct ChatArgs {
  std::string workspace;
  util::Uuid chat_session_id;
  util::Uuid message_id;
  std::string content;
  std::optional<std::string> runner, cwd, model, local_thread_id, local_session_id, reason;
  std::optional<ipc::ChatMode> mode;
  std::string local_approval_id;
  ipc::ApprovalDecision decision = ipc::ApprovalDecision::Accept;
};

bool is_chat_command(std::string_view name);

// The one reader of the five commands' named arguments: which keys it reads is
// decided by the command's name; a refusal is left in `args`.
void read_chat_args(desktop::Args& args, std::string_view name, ChatArgs& out);

// One command on its decoded arguments.
boost::asio::awaitable<Status> chat_command(const ChatContext& context, std::string_view name,
                                            ChatArgs args);

// `args` is the text of the invocation's JSON object (camelCase keys), read
// as the page's call is; the answer is the reply's JSON text ("null").
// Argument faults read "invalid args `{key}` for command `{name}`: {reason}"
// and touch nothing.
boost::asio::awaitable<Result<std::string>> run_chat_command(const ChatContext& context,
                                                             std::string_view name,
                                                             std::string args);

}  // namespace korvel::chat
