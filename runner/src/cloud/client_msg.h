// The messages one runner sends to the cloud: run lifecycle, chat lifecycle
// and the three session messages (hello, heartbeat, bye; never posted over
// HTTP, their facts travel in the session-open and poll requests).
//
// serialize_client_msg turns a message into one JSON object holding the
// "type" tag and the fields. nlohmann::json keeps members in byte order, so
// the compact text has them sorted at every level. Each field is either always
// written, written as null when it has no value, or left out when it has no
// value, as the comments below say.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "cloud/message_sum.h"
#include "cloud/protocol_types.h"
#include "cloud/transport_error.h"
#include "util/result.h"
#include "util/time.h"
#include "util/uuid.h"

namespace korvel::cloud {

// The git working tree a run works in. branch and head: null when none.
struct WorkspaceState {
  std::optional<std::string> branch;
  bool dirty = false;
  std::optional<std::string> head;
  bool operator==(const WorkspaceState&) const = default;
};

// One element of a run_events batch. Its seq is 32 bits wide while a single
// run_event's is 64: build it with from_seq, which refuses (never truncates) a
// sequence number that does not fit.
struct MirroredRunEvent {
  std::uint32_t seq = 0;
  std::string kind;
  nlohmann::json payload;

  // Fails with "run event seq {seq} does not fit the 32-bit seq of a batched
  // event" above 2^32 - 1.
  static Result<MirroredRunEvent> from_seq(std::uint64_t seq, std::string kind,
                                           nlohmann::json payload);

  bool operator==(const MirroredRunEvent&) const = default;
};

namespace client_msg {

// Presence of each field: (always) unless marked "null when none" or "left
// out when none".

// "hello"
struct Hello {
  util::Uuid runner_id;
  std::string version;
  std::string os;
  std::string arch;
  RunnerStatus status = RunnerStatus::Idle;
  std::optional<util::Uuid> in_flight_run;  // null when none
  std::uint32_t protocol_version = kProtocolVersion;
  std::optional<std::string> project_slug;  // left out when none
  bool operator==(const Hello&) const = default;
};
// "heartbeat"
struct Heartbeat {
  util::Timestamp ts;
  RunnerStatus status = RunnerStatus::Idle;
  std::optional<util::Uuid> in_flight_run;  // null when none
  bool operator==(const Heartbeat&) const = default;
};
// "accept"
struct Accept {
  util::Uuid run_id;
  WorkspaceState workspace_state;
  bool operator==(const Accept&) const = default;
};
// "run_queued"
struct RunQueued {
  util::Uuid run_id;
  std::uint32_t queue_position = 0;
  bool operator==(const RunQueued&) const = default;
};
// "run_started"
struct RunStarted {
  util::Uuid run_id;
  std::string thread_id;
  util::Timestamp started_at;
  std::optional<std::string> model;  // left out when none
  bool operator==(const RunStarted&) const = default;
};
// "run_event"
struct RunEvent {
  util::Uuid run_id;
  std::uint64_t seq = 0;
  std::string kind;
  nlohmann::json payload;
  bool operator==(const RunEvent&) const = default;
};
// "run_events": a batch; an empty list is written as [].
struct RunEvents {
  util::Uuid run_id;
  std::vector<MirroredRunEvent> events;
  bool operator==(const RunEvents&) const = default;
};
// "approval_request"
struct ApprovalRequest {
  util::Uuid run_id;
  util::Uuid approval_id;
  ApprovalKind kind = ApprovalKind::Other;
  nlohmann::json payload;
  std::optional<std::string> reason;          // null when none
  std::optional<util::Timestamp> expires_at;  // null when none
  bool operator==(const ApprovalRequest&) const = default;
};
// "run_awaiting_reauth"
struct RunAwaitingReauth {
  util::Uuid run_id;
  std::optional<std::string> detail;  // null when none
  bool operator==(const RunAwaitingReauth&) const = default;
};
// "run_completed"
struct RunCompleted {
  util::Uuid run_id;
  nlohmann::json done_payload;
  util::Timestamp ended_at;
  std::optional<TokenUsage> tokens;  // left out when none
  std::optional<std::string> model;  // left out when none
  bool operator==(const RunCompleted&) const = default;
};
// "run_paused"
struct RunPaused {
  util::Uuid run_id;
  nlohmann::json payload;
  util::Timestamp paused_at;
  std::optional<TokenUsage> tokens;  // left out when none
  std::optional<std::string> model;  // left out when none
  bool operator==(const RunPaused&) const = default;
};
// "run_failed"
struct RunFailed {
  util::Uuid run_id;
  FailureReason reason = FailureReason::Internal;
  std::optional<std::string> detail;  // null when none
  util::Timestamp ended_at;
  std::optional<TokenUsage> tokens;  // left out when none
  std::optional<std::string> model;  // left out when none
  bool operator==(const RunFailed&) const = default;
};
// "run_cancelled"
struct RunCancelled {
  util::Uuid run_id;
  util::Timestamp cancelled_at;
  std::optional<TokenUsage> tokens;  // left out when none
  std::optional<std::string> model;  // left out when none
  bool operator==(const RunCancelled&) const = default;
};
// "run_resumed"
struct RunResumed {
  util::Uuid run_id;
  std::string thread_id;
  std::uint64_t elapsed_ms = 0;
  bool operator==(const RunResumed&) const = default;
};
// "chat_started"
struct ChatStarted {
  util::Uuid chat_session_id;
  std::string local_thread_id;
  std::optional<std::string> local_session_id;  // null when none
  util::Timestamp started_at;
  bool operator==(const ChatStarted&) const = default;
};
// "chat_message_started"
struct ChatMessageStarted {
  util::Uuid chat_session_id;
  util::Uuid message_id;
  std::optional<std::string> turn_id;  // null when none
  util::Timestamp started_at;
  bool operator==(const ChatMessageStarted&) const = default;
};
// "chat_event"
struct ChatEvent {
  util::Uuid chat_session_id;
  std::uint64_t bridge_seq = 0;
  std::string kind;
  nlohmann::json payload;
  bool operator==(const ChatEvent&) const = default;
};
// "chat_approval_request"
struct ChatApprovalRequest {
  util::Uuid chat_session_id;
  std::string local_approval_id;
  ApprovalKind kind = ApprovalKind::Other;
  nlohmann::json payload;
  std::optional<std::string> reason;          // null when none
  std::optional<util::Timestamp> expires_at;  // null when none
  bool operator==(const ChatApprovalRequest&) const = default;
};
// "chat_message_completed"
struct ChatMessageCompleted {
  util::Uuid chat_session_id;
  util::Uuid message_id;
  std::optional<std::string> turn_id;            // null when none
  std::optional<std::string> assistant_message;  // null when none
  std::string status;                            // "completed" or "cancelled"
  util::Timestamp completed_at;
  bool operator==(const ChatMessageCompleted&) const = default;
};
// "chat_failed"
struct ChatFailed {
  util::Uuid chat_session_id;
  std::string code;
  std::optional<std::string> detail;  // null when none
  util::Timestamp failed_at;
  bool operator==(const ChatFailed&) const = default;
};
// "chat_closed"
struct ChatClosed {
  util::Uuid chat_session_id;
  util::Timestamp closed_at;
  bool operator==(const ChatClosed&) const = default;
};
// "bye"
struct Bye {
  std::string reason;
  bool operator==(const Bye&) const = default;
};

}  // namespace client_msg

// The variants are declared in namespace client_msg, outside the sum, so that they are
// complete (and default-constructible) where the std::variant is formed; they
// are named ClientMsg::Hello and so on.
// The sum lists them in tag order (kClientMsgTags).
struct ClientMsg
    : MessageSum<client_msg::Hello, client_msg::Heartbeat, client_msg::Accept,
                 client_msg::RunQueued, client_msg::RunStarted, client_msg::RunEvent,
                 client_msg::RunEvents, client_msg::ApprovalRequest, client_msg::RunAwaitingReauth,
                 client_msg::RunCompleted, client_msg::RunPaused, client_msg::RunFailed,
                 client_msg::RunCancelled, client_msg::RunResumed, client_msg::ChatStarted,
                 client_msg::ChatMessageStarted, client_msg::ChatEvent,
                 client_msg::ChatApprovalRequest, client_msg::ChatMessageCompleted,
                 client_msg::ChatFailed, client_msg::ChatClosed, client_msg::Bye> {
  using Hello = client_msg::Hello;
  using Heartbeat = client_msg::Heartbeat;
  using Accept = client_msg::Accept;
  using RunQueued = client_msg::RunQueued;
  using RunStarted = client_msg::RunStarted;
  using RunEvent = client_msg::RunEvent;
  using RunEvents = client_msg::RunEvents;
  using ApprovalRequest = client_msg::ApprovalRequest;
  using RunAwaitingReauth = client_msg::RunAwaitingReauth;
  using RunCompleted = client_msg::RunCompleted;
  using RunPaused = client_msg::RunPaused;
  using RunFailed = client_msg::RunFailed;
  using RunCancelled = client_msg::RunCancelled;
  using RunResumed = client_msg::RunResumed;
  using ChatStarted = client_msg::ChatStarted;
  using ChatMessageStarted = client_msg::ChatMessageStarted;
  using ChatEvent = client_msg::ChatEvent;
  using ChatApprovalRequest = client_msg::ChatApprovalRequest;
  using ChatMessageCompleted = client_msg::ChatMessageCompleted;
  using ChatFailed = client_msg::ChatFailed;
  using ChatClosed = client_msg::ChatClosed;
  using Bye = client_msg::Bye;

  using MessageSum::MessageSum;

  // The message's "type" tag.
  std::string_view tag() const;

  bool operator==(const ClientMsg&) const = default;
};

inline constexpr std::array<std::string_view, 22> kClientMsgTags = {
    "hello",
    "heartbeat",
    "accept",
    "run_queued",
    "run_started",
    "run_event",
    "run_events",
    "approval_request",
    "run_awaiting_reauth",
    "run_completed",
    "run_paused",
    "run_failed",
    "run_cancelled",
    "run_resumed",
    "chat_started",
    "chat_message_started",
    "chat_event",
    "chat_approval_request",
    "chat_message_completed",
    "chat_failed",
    "chat_closed",
    "bye",
};

// The message as one JSON object ("type" included). The only failure is the
// JSON library refusing a value: the Protocol error "serialize ClientMsg: {}".
// Write the object with json::dump (compact, invalid UTF-8 replaced).
TransportResult<nlohmann::json> serialize_client_msg(const ClientMsg& msg);

}  // namespace korvel::cloud
