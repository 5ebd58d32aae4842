// The small value types that the cloud messages and the IPC records share: the
// runner's state, the kind of and the answer to an approval request, and an
// agent's token counts. One definition, so a value read from the cloud can be
// handed to a local client (and back) without a conversion.
//
// On the wire every enumeration is its snake_case name ("awaiting_reauth",
// "command_execution", "accept_for_session"). Readers also take the one-member
// object form {"accept": null}; anything else is refused with "unknown variant
// `x`, expected one of …" listing the names in declaration order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/json/decoder.h"
#include "util/json/writer.h"

namespace korvel::model {

// The runner's state as it reports it to the cloud and to local clients.
// `ended` (its session ended for good, the record's end reason says why) and
// `disconnected` (its link is closed on request, runner_disconnect, until a
// runner_reconnect) are for local clients only: neither runner has a session
// to report them on.
enum class RunnerStatus { Idle, Busy, Reconnecting, AwaitingReauth, Ended, Disconnected };
inline constexpr std::array<std::string_view, 6> kRunnerStatusNames = {
    "idle", "busy", "reconnecting", "awaiting_reauth", "ended", "disconnected"};

// What the agent asks to do; the approval policy numbers the kinds 0 to 3 in
// this order.
enum class ApprovalKind { CommandExecution, FileChange, NetworkAccess, Other };
inline constexpr std::array<std::string_view, 4> kApprovalKindNames = {
    "command_execution", "file_change", "network_access", "other"};

// The answer to an approval (the cloud's `decide`, the pipe's decisions).
enum class ApprovalDecision { Accept, Decline, AcceptForSession };
inline constexpr std::array<std::string_view, 3> kApprovalDecisionNames = {"accept", "decline",
                                                                           "accept_for_session"};

std::string_view wire_name(RunnerStatus v);
std::string_view wire_name(ApprovalKind v);
std::string_view wire_name(ApprovalDecision v);

// Exact (case-sensitive) matches of the wire names.
std::optional<RunnerStatus> parse_runner_status(std::string_view name);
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

Status decode_json(json::Decoder& d, RunnerStatus& out);
Status decode_json(json::Decoder& d, ApprovalKind& out);
Status decode_json(json::Decoder& d, ApprovalDecision& out);
// "struct TokenUsage": the object {input, output, total} or the array of the
// three values; every member required.
Status decode_json(json::Decoder& d, TokenUsage& out);

void write_json(json::Writer& w, RunnerStatus v);
void write_json(json::Writer& w, ApprovalKind v);
void write_json(json::Writer& w, ApprovalDecision v);
void write_json(json::Writer& w, const TokenUsage& v);

}  // namespace korvel::model
