#include "chat/lost_turn.h"

#include "agents/agent_bridge.h"
#include "state/chat_session.h"
#include "util/log.h"
#include "util/path_text.h"

namespace korvel::chat {

boost::asio::awaitable<void> end_lost_chat_turn(config::RunnerConfig runner,
                                                state::OpenChatTurn turn) {
  if (turn.agent_session.empty()) co_return;
  util::log::info(state::kChatLogTarget, "ending what a lost chat turn left running",
                  {{"chat_session_id", turn.chat_session_id.to_string()},
                   {"agent_session", turn.agent_session}});
  // The conversation stays: only the chat's close ends it, and the cloud may
  // go on with the chat after it hears of the lost turn.
  agent::AgentLeftovers left{turn.agent_session, util::path_from_utf8(turn.agent_cwd),
                             turn.lineage};
  co_await agent::end_agent_leftovers(runner, left, false);
}

}  // namespace korvel::chat
