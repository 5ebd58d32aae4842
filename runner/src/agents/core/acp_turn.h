// The turn record and the session-update mapping shared by the two kinds that
// speak the Agent Client Protocol (Grok directly, OpenClaw through acpx).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agents/core/acp_message.h"
#include "agents/core/agent_event.h"
#include "util/time.h"
#include "util/uuid.h"

namespace korvel::agent {

struct AcpTurn {
  std::string session_id;
  std::optional<std::string> model;
  util::Uuid run_id;
  std::uint64_t frames_mapped = 0;  // saturating
  bool finished = false;            // set by the frame that ends the turn
  // The agent_message_chunk texts of the turn so far: the turn's final text,
  // as the ACP agents send no other.
  std::string streamed_text;
};

// The text of an agent_message_chunk update ("session/update" params), or
// nothing for any other update or content that is not text. Borrowed.
std::optional<std::string_view> acp_message_chunk_text(const nlohmann::json& params);

// The texts that differ between the ACP kinds.
struct AcpMappingTexts {
  std::string_view error_prefix;        // "grok ACP error: "
  std::string_view stop_reason_prefix;  // "grok stopReason: "
};

// Zero or one event for one classified frame; nothing once the turn finished.
// A stop reason completes the turn with {"conclusion", "stop_reason",
// "ended_at", "result": the streamed text}.
AgentEventBatch map_acp_session_update(AcpTurn& turn, const AcpMessage& frame,
                                       const AcpMappingTexts& texts,
                                       util::Timestamp now = util::system_clock().now());

// A raw event {kind, payload} for the turn; nothing once it finished.
AgentEventBatch acp_turn_event(AcpTurn& turn, std::string kind, nlohmann::json payload);

// The update kind of a "session/update" params: params.update.sessionUpdate,
// else params.sessionUpdate.
const nlohmann::json* acp_update_kind(const nlohmann::json& params);

}  // namespace korvel::agent
