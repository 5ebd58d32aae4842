// Reading assistant text out of streamed agent events, and timing stamps.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agents/core/agent_process.h"
#include "agents/core/exit_snapshot.h"
#include "util/time.h"

namespace korvel::agent {

bool is_text_delta_event(std::string_view method, const nlohmann::json& payload);
// Borrowed from `payload`.
std::optional<std::string_view> chat_delta_text(const nlohmann::json& payload);
std::optional<std::string> final_message_text(const nlohmann::json& payload);
// Sets "stage" and "runner_recorded_at" (RFC 3339, Z) on an object (a
// non-object becomes {}).
nlohmann::json stamp_timing_payload(std::string_view stage, nlohmann::json value,
                                    util::Timestamp now = util::system_clock().now());

// The process id and a new receiver of the exit cell at the same position.
struct ProcessView {
  std::optional<std::uint32_t> pid;
  ExitReceiver exit;
};
ProcessView process_handles_view(const ProcessHandles& handles);
bool process_exited(const ProcessHandles& handles);

}  // namespace korvel::agent
