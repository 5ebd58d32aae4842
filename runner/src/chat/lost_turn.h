// What a chat turn lost to a killed daemon left of its agent, ended by the
// next daemon (DaemonServices::end_lost_chat_turn).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "config/runner_config.h"
#include "state/open_chat_turns.h"

namespace korvel::chat {

// Ends what the turn's record names (an OpenClaw chat's acpx session: its
// prompt cancelled, its queue owner and agent ended), once the daemon starts.
// The agent's conversation is left for the chat's next message: only the
// chat's close ends it. Nothing for a record that names nothing. Never fails.
boost::asio::awaitable<void> end_lost_chat_turn(config::RunnerConfig runner,
                                                state::OpenChatTurn turn);

}  // namespace korvel::chat
