// One Codex turn as the mapping sees it, and the mapping of app-server frames
// into the common agent events.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agents/codex/incoming.h"
#include "agents/core/agent_event.h"
#include "util/time.h"
#include "util/uuid.h"

namespace korvel::codex {

// The codex event cursor: created by the turn start, fresh for every turn.
struct CodexTurnState {
  std::string thread_id;
  // The app server's id of this turn (from the turn/start answer). Frames
  // that name another turn are a finished turn's leftovers and map to nothing.
  std::string turn_id;
  std::optional<std::string> model;
  util::Uuid run_id;
  std::uint64_t events_seen = 0;  // saturating; responses count too
  // The text of the turn's last completed "agentMessage" item: the reply the
  // completion payload carries as "message" (the deltas stay as they are).
  std::optional<std::string> last_agent_message;
  // Events the turn's first batch carries before any frame (a failed resume).
  agent::AgentEventBatch notices;
};

// The turn a frame's params name: "turnId", else "turn"."id"; nothing when
// the frame names none (thread-level frames).
std::optional<std::string> frame_turn_id(const nlohmann::json& params);

// The events one frame produces, in order (possibly none). Counts the frame.
agent::AgentEventBatch map_codex_notification(CodexTurnState& state, const Incoming& frame);

// {"conclusion": …, "ended_at": now as "+00:00" RFC 3339, "turn": params.turn or null}
// (a completed turn's payload also gets "message", the last agent message)
nlohmann::json build_codex_done_payload(const std::optional<std::string>& conclusion,
                                        const nlohmann::json& params,
                                        const util::Clock& clock = util::system_clock());

}  // namespace korvel::codex
