// The Muse Code turn process: the names its output is read under, its stop and
// its interrupt.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string_view>

#include "agents/core/turn_process.h"
#include "agents/muse_code/bridge.h"

namespace korvel::muse_code {

inline constexpr std::string_view kProcessTarget = "korvel::muse_code::process";
// The names the turn process's log lines use.
inline constexpr agent::TurnKindTexts kProcessTexts{"muse exec", "json", kProcessTarget};

// Nothing to do without a running turn process; otherwise SIGTERM, `grace`,
// then SIGKILL and `grace` again. The process record (and its prompt file)
// is dropped.
boost::asio::awaitable<void> shutdown_muse_code(MuseCodeBridge& bridge,
                                                std::chrono::steady_clock::duration grace);

// Kills the turn's process; succeeds at once without one. Fails with "failed
// to send kill request to muse exec wait task" once its wait task ended.
boost::asio::awaitable<Status> muse_code_turn_control(MuseCodeBridge& bridge);

}  // namespace korvel::muse_code
