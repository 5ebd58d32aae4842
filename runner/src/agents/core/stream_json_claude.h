// The frames Claude Code writes in stream-json mode, and the reading of tool
// outcomes out of a user frame's content blocks.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"

namespace korvel::agent {

// "system": also the one frame kind the per-turn agents share with Claude Code.
struct SystemEvent {
  std::string subtype;
  std::optional<std::string> session_id;
  nlohmann::json extra;  // every other member, `type` included
  bool operator==(const SystemEvent&) const = default;
};

struct AssistantEvent {
  nlohmann::json message;  // null counts as present
  std::optional<std::string> session_id;
  bool operator==(const AssistantEvent&) const = default;
};

struct UserEvent {
  nlohmann::json message;
  std::optional<std::string> session_id;
  bool operator==(const UserEvent&) const = default;
};

// "stream_event": one streamed piece of a message.
struct StreamJsonEvent {
  nlohmann::json event;
  std::optional<std::string> session_id;
  bool operator==(const StreamJsonEvent&) const = default;
};

struct ResultEvent {
  std::string subtype;
  std::optional<std::string> session_id;
  std::optional<std::string> result;
  std::optional<bool> is_error;
  std::optional<double> total_cost_usd;
  std::optional<nlohmann::json> usage;
  // Why the agent stopped before its first turn (Claude Code names a resume
  // target it does not have "resume_target_not_found"), and the texts of its
  // `errors`; each absent or empty unless given as texts.
  std::optional<std::string> startup_failure_reason;
  std::vector<std::string> errors;
  bool operator==(const ResultEvent&) const = default;
};

// A line of another or no `type`, or one whose record did not decode.
struct UnknownFrame {
  nlohmann::json value;
  bool operator==(const UnknownFrame&) const = default;
};

using ClaudeStreamFrame = std::variant<SystemEvent, AssistantEvent, UserEvent, StreamJsonEvent,
                                       ResultEvent, UnknownFrame>;

// Decodes one trimmed line; errors carry the decoding message (only logged).
Result<ClaudeStreamFrame> decode_claude_frame(std::string_view line);
// The same on an already parsed value.
Result<ClaudeStreamFrame> decode_claude_frame_value(const nlohmann::json& value);

// Shared with the per-turn kinds' frames.
Result<SystemEvent> decode_system_event(const nlohmann::json& obj);

struct ToolResultOutcome {
  std::string tool_use_id;
  std::optional<bool> success;  // from `is_error`; absent when that is no boolean
  bool operator==(const ToolResultOutcome&) const = default;
};

// One outcome per "tool_result" block with a text `tool_use_id`, in order.
std::vector<ToolResultOutcome> summarize_tool_result(const nlohmann::json& content);

}  // namespace korvel::agent
