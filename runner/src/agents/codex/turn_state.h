// One Codex turn as the mapping sees it, and the mapping of app-server frames
// into the common agent events.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agents/core/agent_event.h"
#include "agents/codex/incoming.h"
#include "util/time.h"
#include "util/uuid.h"

namespace korvel::codex {

// The command execution the app server last reported as started and running.
struct PendingCommand {
  std::string item_id;
  std::string command;
  std::optional<std::string> cwd;
  nlohmann::json item;
  bool operator==(const PendingCommand&) const = default;
};

// The codex event cursor: created by the turn start, fresh for every turn.
struct CodexTurnState {
  std::string thread_id;
  std::optional<std::string> model;
  std::optional<PendingCommand> pending_command;
  std::optional<std::string> synthesized_approval_id;
  util::Uuid run_id;
  std::uint64_t events_seen = 0;  // saturating; responses count too
  bool waiting_on_approval = false;
};

// The events one frame produces, in order (possibly none). Counts the frame.
agent::AgentEventBatch map_codex_notification(CodexTurnState& state, const Incoming& frame);

// An approval for the pending command, at most one per command.
std::optional<agent::AgentEvent> synthesize_command_approval(CodexTurnState& state);

// {"conclusion": …, "ended_at": now as "+00:00" RFC 3339, "turn": params.turn or null}
nlohmann::json build_codex_done_payload(const std::optional<std::string>& conclusion,
                                        const nlohmann::json& params,
                                        const util::Clock& clock = util::system_clock());

// True when `flags` is an array holding the text "waitingOnApproval".
bool has_waiting_on_approval(const nlohmann::json& flags);

// True when `value` is an object whose "id" is the text `id`.
bool item_id_matches(const nlohmann::json& value, std::string_view id);

}  // namespace korvel::codex
