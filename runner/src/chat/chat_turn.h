// One chat turn: the user's message carried through the agent, its approvals
// and the session's mailbox heard meanwhile. The steps it shares with the
// warm-up are in chat_steps.h.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "chat/chat_slots.h"
#include "state/chat_session.h"
#include "util/result.h"

namespace korvel::chat {

// Carries one user message through the agent. Success carries the close flag:
// the session must end (a close or stop reached the turn, or the daemon's stop
// failed it). A turn that ended with chat_failed is over for the runner's turn
// slot before the failure goes out, and the session stays for the next
// message. An error is a preparation failure the turn did not report.
boost::asio::awaitable<Result<bool>> run_chat_turn(state::chat_command::UserMessage message,
                                                   state::ChatSessionContext& ctx,
                                                   ChatSlots& slots);

}  // namespace korvel::chat
