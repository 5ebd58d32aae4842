// The replies the daemon writes on its pipe, one per line.
//
// A reply is the object {"result": name, "data": payload}; "ack" has no
// "data". The first nine replies are the daemon's; the desktop's revision
// appends the seven chat replies (never written by this daemon, and unknown to
// its own clients' reader).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ipc/approval.h"
#include "ipc/doctor_report.h"
#include "ipc/revision.h"
#include "ipc/rpc_error.h"
#include "ipc/run_summary.h"
#include "ipc/status_snapshot.h"
#include "util/result.h"
#include "util/time.h"
#include "util/uuid.h"

namespace korvel::ipc {

namespace response {
struct Status {
  StatusSnapshot snapshot{};
  bool operator==(const Status&) const = default;
};
// The daemon's configuration in its JSON form.
struct Config {
  nlohmann::json config{};
  bool operator==(const Config&) const = default;
};
struct Runs {
  std::vector<RunSummary> runs{};
  bool operator==(const Runs&) const = default;
};
struct Run {
  RunDetail detail{};
  bool operator==(const Run&) const = default;
};
struct Approvals {
  std::vector<ApprovalRecord> approvals{};
  bool operator==(const Approvals&) const = default;
};
struct Doctor {
  Report report{};
  bool operator==(const Doctor&) const = default;
};
struct Ack {
  bool operator==(const Ack&) const = default;
};
// To a client an error reply is data like any other reply.
struct Error {
  RpcError error{};
  bool operator==(const Error&) const = default;
};
// One frame of the status stream after the first: a full snapshot.
struct StatusDelta {
  StatusSnapshot snapshot{};
  bool operator==(const StatusDelta&) const = default;
};

// The desktop revision's chat replies. `data` is an object (never an array);
// optional members are left out when absent.
struct ChatStarted {
  util::Uuid chat_session_id{};
  std::string local_thread_id{};
  std::optional<std::string> local_session_id{};
  util::Timestamp started_at{};
  bool operator==(const ChatStarted&) const = default;
};
struct ChatMessageStarted {
  util::Uuid chat_session_id{};
  util::Uuid message_id{};
  std::optional<std::string> turn_id{};
  util::Timestamp started_at{};
  bool operator==(const ChatMessageStarted&) const = default;
};
struct ChatEvent {
  util::Uuid chat_session_id{};
  std::uint64_t bridge_seq = 0;  // the event's sequence number within the chat
  std::string kind{};
  nlohmann::json payload{};
  bool operator==(const ChatEvent&) const = default;
};
struct ChatApprovalRequest {
  util::Uuid chat_session_id{};
  std::string local_approval_id{};  // what "chat_decide" quotes back
  ApprovalKind kind = ApprovalKind::CommandExecution;
  nlohmann::json payload{};
  std::optional<std::string> reason{};
  std::optional<util::Timestamp> expires_at{};
  bool operator==(const ChatApprovalRequest&) const = default;
};
struct ChatMessageCompleted {
  util::Uuid chat_session_id{};
  util::Uuid message_id{};
  std::optional<std::string> turn_id{};
  std::optional<std::string> assistant_message{};
  std::string status{};
  util::Timestamp completed_at{};
  bool operator==(const ChatMessageCompleted&) const = default;
};
struct ChatFailed {
  util::Uuid chat_session_id{};
  std::string code{};
  std::optional<std::string> detail{};
  util::Timestamp failed_at{};
  bool operator==(const ChatFailed&) const = default;
};
struct ChatClosed {
  util::Uuid chat_session_id{};
  util::Timestamp closed_at{};
  bool operator==(const ChatClosed&) const = default;
};
}  // namespace response

// In reply order: the variant's index is the reply's position.
using Response =
    std::variant<response::Status, response::Config, response::Runs, response::Run,
                 response::Approvals, response::Doctor, response::Ack, response::Error,
                 response::StatusDelta, response::ChatStarted, response::ChatMessageStarted,
                 response::ChatEvent, response::ChatApprovalRequest, response::ChatMessageCompleted,
                 response::ChatFailed, response::ChatClosed>;

inline constexpr std::array<std::string_view, 16> kResponseResultNames = {
    "status",
    "config",
    "runs",
    "run",
    "approvals",
    "doctor",
    "ack",
    "error",
    "status_delta",
    "chat_started",
    "chat_message_started",
    "chat_event",
    "chat_approval_request",
    "chat_message_completed",
    "chat_failed",
    "chat_closed",
};
inline constexpr std::array<std::string_view, 16> kResponseEnumeratorNames = {
    "Status",
    "Config",
    "Runs",
    "Run",
    "Approvals",
    "Doctor",
    "Ack",
    "Error",
    "StatusDelta",
    "ChatStarted",
    "ChatMessageStarted",
    "ChatEvent",
    "ChatApprovalRequest",
    "ChatMessageCompleted",
    "ChatFailed",
    "ChatClosed",
};
// The daemon's revision knows the first nine.
inline constexpr std::size_t kDaemonResponseResults = 9;

std::string_view result_name(const Response& response);

// Compact JSON without the line feed (the frame writer appends it). In the
// desktop's revision a status snapshot is written without `pools`.
std::string serialize_response(const Response& response, Revision revision = Revision::kDaemon);

// Reads one trimmed reply line: "result" and "data" in either order (other
// members skipped) or the array [result, data]; "ack" takes no data or null,
// every other reply requires "data". A reply name outside the revision's list
// is an unknown variant. Faults end " at line 1 column C".
Result<Response> deserialize_response(std::string_view line, Revision revision = Revision::kDaemon);

}  // namespace korvel::ipc
