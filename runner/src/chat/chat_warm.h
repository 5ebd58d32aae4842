// The warm-up of an idle chat session: the workspace, a live bridge and, where
// the agent kind has one, its conversation opened before the user types. The
// outcome goes to the cloud as a chat_event "chat_warmed" or
// "chat_warm_failed"; a failure costs the session its bridge and workspace.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "chat/chat_slots.h"
#include "state/chat_session.h"

namespace korvel::chat {

boost::asio::awaitable<void> run_chat_warm(state::chat_command::Warm warm,
                                           state::ChatSessionContext& ctx, ChatSlots& slots);

}  // namespace korvel::chat
