// A runner's chat session task: the body the runner loop starts for one chat
// session (DaemonServices::run_chat_session). It warms the agent up on
// request, runs one turn at a time and publishes the runner's chat-turn flag
// around it, reports failed turns, answers close requests, ends itself after
// five idle minutes, and on its way out stops the agent and commits and pushes
// what the agent changed in the chat worktree.
//
// The commands on its mailbox, as the runner loop sends them:
//   Warm, UserMessage, Cancel, Close  the cloud's chat_warm, chat_user_message,
//                                     chat_cancel and chat_close
//   Stop                              another session takes this one's place
//                                     (silent: nothing goes to the cloud)
//   Shutdown                          the runner loop ends (chat_closed is sent)
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>

#include "state/chat_session.h"

namespace korvel::chat {

// A session with no command for this long ends by itself.
inline constexpr std::chrono::seconds kChatIdleTimeout{300};
// The grace an agent gets to stop when the session ends or a turn failed.
inline constexpr std::chrono::seconds kSessionAgentGrace{5};
// The grace a bridge whose process has already exited gets.
inline constexpr std::chrono::seconds kDeadBridgeGrace{1};
// A chat approval waits this long for its decision, then is declined.
inline constexpr std::chrono::seconds kChatApprovalWindow{600};

boost::asio::awaitable<void> run_chat_session(state::ChatSessionContext context);

}  // namespace korvel::chat
