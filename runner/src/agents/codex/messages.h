// The lines the runner writes to the Codex app server: JSON-RPC requests and
// notifications with their members in a fixed order, compact, one per line.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/protocol_types.h"

namespace korvel::codex {

// {"jsonrpc":"2.0","id":<id>,"method":…,"params":<params_json>}
std::string request_message(std::uint64_t id, std::string_view method,
                            std::string_view params_json);
// {"jsonrpc":"2.0","method":…,"params":<params_json>}
std::string notification_message(std::string_view method, std::string_view params_json);

// The approval policy and sandbox a thread runs under.
struct CodexThreadPolicy {
  std::string_view approval_policy;
  std::string_view sandbox;
};
// Codex asks before anything but its own short list of safe commands and
// keeps writes to the workspace, so the runner's policy sees each command.
inline constexpr CodexThreadPolicy kCodexAsks{"untrusted", "workspace-write"};

// The params of each message, as compact JSON text.
std::string initialize_params(std::string_view version);
std::string thread_start_params(std::string_view cwd, const std::optional<std::string>& model,
                                CodexThreadPolicy policy);
std::string thread_resume_params(std::string_view thread_id, std::string_view cwd,
                                 const std::optional<std::string>& model, CodexThreadPolicy policy);
std::string turn_start_params(std::string_view thread_id, std::string_view text,
                              const std::optional<std::string>& model,
                              const std::optional<std::string>& effort);
std::string turn_interrupt_params(std::string_view thread_id, std::string_view turn_id);

// The answer to the server's approval request `request_id_json` (its id as
// compact JSON): {"jsonrpc":"2.0","id":<id>,"result":{"decision":…}} with the
// app server's decision names ("accept", "decline", "acceptForSession").
std::string_view codex_decision_name(cloud::ApprovalDecision decision);
std::string approval_reply(std::string_view request_id_json, cloud::ApprovalDecision decision);

// The refusal of a server request we do not handle, echoing its id:
// {"jsonrpc":"2.0","id":<id>,"error":{"code":-32601,"message":"method not found: <m>"}}
inline constexpr std::int64_t kMethodNotFound = -32601;
std::string method_not_found_reply(const nlohmann::json& id, std::string_view method);

}  // namespace korvel::codex
