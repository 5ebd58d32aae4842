// The warm-up of an idle chat session: the workspace, a live bridge and, where
// the agent kind has one, its conversation opened before the user types. The
// outcome goes to the cloud as a chat_event "chat_warmed" or
// "chat_warm_failed"; a failure costs the session its bridge and workspace.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "chat/chat_slots.h"
#include "state/chat_session.h"

namespace korvel::chat {

// A command that reached the session while the warm-up waited for the
// runner's chat workspace and cut it short ("chat_warm_skipped" with reason
// "superseded" went out); the session takes it next. An empty command: the
// mailbox closed. A cancel or another warm does not cut the wait short.
struct WarmCutShort {
  std::optional<state::ChatCommand> command;
};

// Nothing when the warm-up ran to its outcome (or the daemon's stop ended
// its wait, which the session sees next).
boost::asio::awaitable<std::optional<WarmCutShort>> run_chat_warm(state::chat_command::Warm warm,
                                                                  state::ChatSessionContext& ctx,
                                                                  ChatSlots& slots);

}  // namespace korvel::chat
