// The desktop's chats, served over the daemon's socket: each chat_session_id
// gets a chat session task of its own on the named (or first) runner, run by
// the same session code as the cloud's chats, whose messages come back as
// reply frames instead of going to the cloud.
//
//   chat_warm    progress frames, then ack once the warm-up's chat_event is out
//   chat_send    progress frames, ending with chat_message_completed (of this
//                message), chat_failed or chat_closed
//   chat_cancel  ack (the running send's stream then completes as cancelled)
//   chat_close   chat_closed
//   chat_decide  ack once the waiting turn has the decision's record; 404 when
//                no approval of that id waits in the session
//
// A second chat_send while one streams for the same session is answered with
// chat_failed "chat_turn_active" at once. Every reply frame is sent to each
// exchange of the session that is streaming at that moment.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "ipc/chat_runtime.h"
#include "state/runner_instance.h"

namespace korvel::chat {

// How long a request waits for room in a session's mailbox, and chat_close
// for the session's chat_closed.
inline constexpr std::chrono::seconds kLocalChatCommandWait{30};

std::shared_ptr<ipc::ChatRuntime> make_local_chat_runtime(state::DaemonHandles handles,
                                                          state::ChatSessionRunner run_session);

}  // namespace korvel::chat
