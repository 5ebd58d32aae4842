// One runner inside a status snapshot: identity, state towards the cloud, the
// run it works on and, with agent observability on, what its agent last did.
//
// Members are written in the order declared here. Each optional member is
// either left out or written as null when it has no value, as its comment
// says; readers take a missing member and null alike. Readers also take a
// record as the array of its members' values; positions past the end of a
// short array take the member's reading default where it has one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/wire_types.h"
#include "util/json/decoder.h"
#include "util/json/writer.h"
#include "util/time.h"
#include "util/uuid.h"

namespace korvel::ipc {

// The runner's state as it reports it to the cloud, and an agent's token counts
// (all three always written and required): the cloud messages' definitions.
using model::decode_json;
using model::kRunnerStatusNames;
using model::parse_runner_status;
using model::RunnerStatus;
using model::TokenUsage;
using model::wire_name;
using model::write_json;

// The run a runner works on. Every position of the array form is required.
// A current run's status texts: "starting" until its agent's turn has begun,
// "running" after, and "waiting for approval" (said by the status, from the
// approvals pending) while an approval of the run waits for its answer.
inline constexpr std::string_view kRunStarting = "starting";
inline constexpr std::string_view kRunRunning = "running";
inline constexpr std::string_view kRunWaitingForApproval = "waiting for approval";

struct CurrentRunSummary {
  util::Uuid run_id{};
  std::optional<std::string> thread_id{};  // null when absent
  std::string status{};                    // "preparing", then "starting"
  util::Timestamp started_at{};
  std::uint64_t events = 0;  // saturating
  bool operator==(const CurrentRunSummary&) const = default;
};

// The shell command the agent ran last. In memory only: never on the pipe.
struct ExecCommandSnapshot {
  std::string command{};
  std::optional<std::string> cwd{};
  std::optional<std::string> tool_call_id{};
  util::Timestamp started_at{};
  std::optional<util::Timestamp> completed_at{};
  std::optional<bool> completed_success{};
  bool operator==(const ExecCommandSnapshot&) const = default;
};

// What the runner's agent last did. Every wire member is optional and left
// out when absent, so an empty snapshot is {}.
struct ObservabilitySnapshot {
  std::optional<util::Timestamp> last_event_at{};
  std::optional<std::string> last_event_kind{};     // at most 64 bytes
  std::optional<std::string> last_event_summary{};  // at most 200 bytes
  std::optional<std::uint32_t> agent_pid{};
  std::optional<bool> agent_subprocess_alive{};
  std::optional<TokenUsage> tokens{};
  std::optional<std::string> model{};
  std::optional<std::uint32_t> turn_count{};
  // Not written; a member of this name is skipped on reading like any unknown.
  std::optional<ExecCommandSnapshot> last_exec_command{};
  bool operator==(const ObservabilitySnapshot&) const = default;
};

// A run's ending the cloud refused for good (its own last word): the run may
// still show as running there, and what the cloud answered says why.
struct RefusedEnding {
  util::Uuid run_id{};
  std::string answer{};
  bool operator==(const RefusedEnding&) const = default;
};

struct RunnerStatusSnapshot {
  util::Uuid runner_id{};  // nil when the daemon holds none
  std::string name{};
  std::optional<std::string> project_slug{};  // left out when absent
  std::optional<util::Uuid> pod_id{};         // left out when absent
  RunnerStatus status = RunnerStatus::Idle;
  bool connected = false;                          // false when missing
  std::optional<CurrentRunSummary> current_run{};  // null when absent
  std::uint64_t approvals_pending = 0;
  std::optional<util::Timestamp> last_heartbeat{};       // null when absent
  std::optional<util::Timestamp> last_session_open{};    // left out when absent
  std::uint32_t consecutive_bootstrap_failures = 0;      // 0 when missing; saturating
  std::optional<ObservabilitySnapshot> observability{};  // left out when absent
  // Added after the first twelve, so that readers which skip unknown members
  // keep reading the record. The chat sessions whose turn is running, in the
  // order their turns began; left out when none (null reads as none).
  std::vector<util::Uuid> chat_turns{};
  // Those of chat_turns whose turn waits for an approval's answer.
  std::vector<util::Uuid> chat_turns_awaiting_approval{};
  // Why the runner's session ended for good ("auth: runner_revoked", …): the
  // runner is configured but no longer active until it is activated again or
  // removed. Left out while the runner is active.
  std::optional<std::string> end_reason{};
  // The runner's run endings the cloud refused for good, oldest first; left
  // out when none.
  std::vector<RefusedEnding> refused_endings{};
  bool operator==(const RunnerStatusSnapshot&) const = default;
};

Status decode_json(json::Decoder& d, CurrentRunSummary& out);
// At most eight array elements, any of them may be left off the end.
Status decode_json(json::Decoder& d, ObservabilitySnapshot& out);
Status decode_json(json::Decoder& d, RefusedEnding& out);
// Nine to fifteen array elements: the last six may be left off the end.
Status decode_json(json::Decoder& d, RunnerStatusSnapshot& out);

void write_json(json::Writer& w, const CurrentRunSummary& v);
void write_json(json::Writer& w, const ObservabilitySnapshot& v);
void write_json(json::Writer& w, const RefusedEnding& v);
void write_json(json::Writer& w, const RunnerStatusSnapshot& v);

}  // namespace korvel::ipc
