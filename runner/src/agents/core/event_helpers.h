// Readers of agent events used by the run's event handling: kind and summary
// texts, token usage, shell command starts and completions, assistant text.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/core/agent_event.h"
#include "cloud/protocol_types.h"
#include "ipc/runner_status.h"
#include "util/time.h"

namespace korvel::agent {

// The member `name` of `v`; null when `v` is not an object or has no such member.
const nlohmann::json* json_member(const nlohmann::json& v, const char* name);
// The same, when that member is a string.
const std::string* json_string_member(const nlohmann::json& v, const char* name);

// "run/started", the raw method (at most 64 bytes), "approval/request",
// "auth/awaiting_reauth", "run/completed", "run/failed".
std::string agent_event_kind(const AgentEvent& event);

// One line for the mirror, at most 200 bytes.
std::string summarize_agent_event(const AgentEvent& event);

// {input, output, total} from params (or params.usage when present), or
// from the Codex app server's thread/tokenUsage/updated params: the turn's
// running totals in params.tokenUsage.total {inputTokens, outputTokens,
// totalTokens}.
std::optional<cloud::TokenUsage> extract_token_usage(const nlohmann::json& params);

// The shell command a raw event reports as started; `now` stamps started_at.
std::optional<ipc::ExecCommandSnapshot> read_exec_command_start(std::string_view method,
                                                                const nlohmann::json& params,
                                                                util::Timestamp now);

// (tool call id, success) of the commands a raw event reports as finished.
using ExecCompletion = std::pair<std::string, std::optional<bool>>;
std::vector<ExecCompletion> read_exec_command_completions(std::string_view method,
                                                          const nlohmann::json& params);

// The assistant's text of a raw event, trimmed, at most 4000 bytes.
std::optional<std::string> read_agent_message_text(std::string_view method,
                                                   const nlohmann::json& params);

}  // namespace korvel::agent
