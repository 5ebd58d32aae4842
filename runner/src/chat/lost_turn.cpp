#include "chat/lost_turn.h"

#include "agents/agent_bridge.h"
#include "state/chat_session.h"
#include "util/log.h"
#include "util/path_text.h"

namespace korvel::chat {

boost::asio::awaitable<void> end_lost_chat_turn(config::RunnerConfig runner,
                                                state::OpenChatTurn turn, bool close) {
  if (turn.agent_session.empty()) co_return;
  util::log::info(state::kChatLogTarget,
                  close ? "closing the agent conversation of a lost chat turn"
                        : "ending what a lost chat turn left running",
                  {{"chat_session_id", turn.chat_session_id.to_string()},
                   {"agent_session", turn.agent_session}});
  // What ran was ended when the daemon started (end_lost_chat_turn without
  // `close`): the close only closes, and starts nothing of the lost turn's.
  agent::AgentLeftovers left{turn.agent_session, util::path_from_utf8(turn.agent_cwd),
                             close ? std::string() : turn.lineage};
  co_await agent::end_agent_leftovers(runner, left, close);
}

}  // namespace korvel::chat
