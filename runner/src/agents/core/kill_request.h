// Requests from a bridge to the wait task that owns its agent process.
#pragma once

#include <cstdint>
#include <utility>

#include "util/async/channel.h"

namespace korvel::agent {

// Terminate: SIGTERM to the agent's process group; Kill: SIGKILL.
enum class KillRequest : std::uint8_t { Terminate = 0, Kill = 1 };

using KillSender = async::Sender<KillRequest>;
using KillReceiver = async::Receiver<KillRequest>;

inline constexpr std::size_t kKillChannelCapacity = 2;

inline std::pair<KillSender, KillReceiver> new_kill_channel() {
  return async::channel<KillRequest>(kKillChannelCapacity);
}

}  // namespace korvel::agent
