// The small value types of the cloud messages: the runner's state, why a run
// failed, the kind of and the answer to an approval request, and an agent's
// token counts. All but the failure reason are the shared definitions of
// model/wire_types.h, named here too.
//
// On the wire every enumeration is a snake_case string ("awaiting_reauth",
// "assign_rejected_busy", "command_execution", "accept_for_session"). Readers
// also take the one-member object form {"accept": null}; anything else is
// refused with "unknown variant `x`, expected one of …" listing the names in
// declaration order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "model/wire_types.h"
#include "util/json/decoder.h"
#include "util/json/writer.h"

namespace korvel::cloud {

// The runner protocol version this runner speaks.
inline constexpr std::uint32_t kProtocolVersion = 4;

using model::ApprovalDecision;
using model::ApprovalKind;
using model::decode_json;
using model::kApprovalDecisionNames;
using model::kApprovalKindNames;
using model::kRunnerStatusNames;
using model::parse_approval_decision;
using model::parse_approval_kind;
using model::parse_runner_status;
using model::RunnerStatus;
using model::TokenUsage;
using model::wire_name;
using model::write_json;

enum class FailureReason {
  WorkspaceSetup,
  GitAuth,
  Network,
  CodexCrash,
  AgentCrash,
  MaxTurns,
  Timeout,
  Internal,
  Cancelled,
  ResumeUnavailable,
  DaemonRestart,
  AssignRejectedBusy,
};
inline constexpr std::array<std::string_view, 12> kFailureReasonNames = {
    "workspace_setup", "git_auth",           "network",        "codex_crash",
    "agent_crash",     "max_turns",          "timeout",        "internal",
    "cancelled",       "resume_unavailable", "daemon_restart", "assign_rejected_busy"};

// Wire names.
std::string_view wire_name(FailureReason v);

// Exact (case-sensitive) matches of the wire names.
std::optional<FailureReason> parse_failure_reason(std::string_view name);

// JSON forms (see the top of this file). A value given as neither a string nor
// an object expects "string or map" when decoded from a parsed value.
Status decode_json(json::Decoder& d, FailureReason& out);
void write_json(json::Writer& w, FailureReason v);

}  // namespace korvel::cloud
