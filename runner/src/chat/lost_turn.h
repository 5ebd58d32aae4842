// What a chat turn lost to a killed daemon left of its agent, ended by the
// next daemon (DaemonServices::end_lost_chat_turn).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "config/runner_config.h"
#include "state/open_chat_turns.h"

namespace korvel::chat {

// Ends what the turn's record names (an OpenClaw chat's acpx session: its
// prompt cancelled, its queue owner and agent ended), once the daemon starts;
// with `close`, after the cloud took the turn's loss, its conversation is
// closed (what ran was ended at the start). Nothing for a record that names
// nothing. Never fails.
boost::asio::awaitable<void> end_lost_chat_turn(config::RunnerConfig runner,
                                                state::OpenChatTurn turn, bool close);

}  // namespace korvel::chat
