// The small value types that the cloud messages share with the daemon's IPC
// records: the runner's state, why a run failed, the kind of and the answer to
// an approval request, and an agent's token counts.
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

#include "util/json/decoder.h"
#include "util/json/writer.h"

namespace korvel::cloud {

// The runner protocol version this runner speaks.
inline constexpr std::uint32_t kProtocolVersion = 4;

enum class RunnerStatus { Idle, Busy, Reconnecting, AwaitingReauth };
inline constexpr std::array<std::string_view, 4> kRunnerStatusNames = {
    "idle", "busy", "reconnecting", "awaiting_reauth"};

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

enum class ApprovalKind { CommandExecution, FileChange, NetworkAccess, Other };
inline constexpr std::array<std::string_view, 4> kApprovalKindNames = {
    "command_execution", "file_change", "network_access", "other"};

enum class ApprovalDecision { Accept, Decline, AcceptForSession };
inline constexpr std::array<std::string_view, 3> kApprovalDecisionNames = {"accept", "decline",
                                                                           "accept_for_session"};

// Wire names.
std::string_view wire_name(RunnerStatus v);
std::string_view wire_name(FailureReason v);
std::string_view wire_name(ApprovalKind v);
std::string_view wire_name(ApprovalDecision v);

// Exact (case-sensitive) matches of the wire names.
std::optional<RunnerStatus> parse_runner_status(std::string_view name);
std::optional<FailureReason> parse_failure_reason(std::string_view name);
std::optional<ApprovalKind> parse_approval_kind(std::string_view name);
std::optional<ApprovalDecision> parse_approval_decision(std::string_view name);

// An agent's token counts; all three members are always written and required
// on reading.
struct TokenUsage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t total = 0;
  bool operator==(const TokenUsage&) const = default;
};

// JSON forms (see the top of this file). A value given as neither a string nor
// an object expects "string or map" when decoded from a parsed value.
Status decode_json(json::Decoder& d, RunnerStatus& out);
Status decode_json(json::Decoder& d, FailureReason& out);
Status decode_json(json::Decoder& d, ApprovalKind& out);
Status decode_json(json::Decoder& d, ApprovalDecision& out);
// "struct TokenUsage": the object {input, output, total} or the array of the
// three values; every member required.
Status decode_json(json::Decoder& d, TokenUsage& out);

void write_json(json::Writer& w, RunnerStatus v);
void write_json(json::Writer& w, FailureReason v);
void write_json(json::Writer& w, ApprovalKind v);
void write_json(json::Writer& w, ApprovalDecision v);
void write_json(json::Writer& w, const TokenUsage& v);

}  // namespace korvel::cloud
