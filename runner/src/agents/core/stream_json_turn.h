// The frames of the one-turn stream-JSON agents (Cursor Agent, Muse Code):
// both print the same five frame kinds, and both map them to agent events by
// the same table, differing only in the program name of one text.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agents/core/agent_event.h"
#include "agents/core/stream_json.h"
#include "agents/core/stream_json_claude.h"
#include "util/result.h"

namespace korvel::agent {

struct ToolCallEvent {
  std::string subtype;
  std::optional<std::string> session_id;
  nlohmann::json extra;  // every other member, `type` included
  bool operator==(const ToolCallEvent&) const = default;
};

// "assistant" and "user" frames.
struct MessageEvent {
  nlohmann::json message;  // null counts as present
  std::optional<std::string> session_id;
  bool operator==(const MessageEvent&) const = default;
};
struct TurnAssistantEvent : MessageEvent {};
struct TurnUserEvent : MessageEvent {};

struct TurnResultEvent {
  std::string subtype;
  std::optional<std::string> session_id;
  std::optional<std::string> result;
  std::optional<bool> is_error;
  std::optional<std::uint64_t> duration_ms;
  nlohmann::json extra;  // every other member (kept, not mapped)
  bool operator==(const TurnResultEvent&) const = default;
};

using TurnStreamFrame = std::variant<SystemEvent, TurnAssistantEvent, TurnUserEvent, ToolCallEvent,
                                     TurnResultEvent, UnknownFrame>;

// Decodes one trimmed line, or an already parsed value.
Result<TurnStreamFrame> decode_turn_frame(std::string_view line);
Result<TurnStreamFrame> decode_turn_frame_value(const nlohmann::json& value);

// The `session_id` a frame carries: the record's, or for an unknown frame a
// text "session_id" member of its object.
std::optional<std::string> turn_frame_session_id(const TurnStreamFrame& frame);

inline bool is_init_frame(const TurnStreamFrame& frame) {
  const auto* s = std::get_if<SystemEvent>(&frame);
  return s != nullptr && s->subtype == "init";
}

// Zero or one event for `frame` ("cursor-agent" or "muse exec" as
// `program_name` of the failure text). A finished turn yields nothing.
AgentEventBatch map_turn_frame(StreamJsonTurn& turn, TurnStreamFrame frame,
                               std::string_view program_name);

}  // namespace korvel::agent
