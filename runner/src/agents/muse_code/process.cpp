#include "agents/muse_code/process.h"

#include "agents/core/supervision.h"

namespace korvel::muse_code {

boost::asio::awaitable<void> shutdown_muse_code(MuseCodeBridge& bridge,
                                                std::chrono::steady_clock::duration grace) {
  co_await agent::shutdown_turn_process(bridge.process, grace, kProcessTexts);
  bridge.turn_files = PromptFile();
}

boost::asio::awaitable<Status> muse_code_turn_control(MuseCodeBridge& bridge) {
  co_return co_await agent::interrupt_turn_process(bridge.process, agent::muse_code_supervision());
}

}  // namespace korvel::muse_code
