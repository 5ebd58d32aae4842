// The messages the cloud sends to one runner (inside long-poll frames and the
// session-open reply). The runner only reads them.
//
// Wire form: one JSON object whose "type" member names the message and whose
// other members are its fields; or the array form [tag, field, …] with the
// fields in declaration order. Members the message does not define are
// ignored. deserialize_server_msg works on an already parsed value, so a
// member named twice in the text has already collapsed to its last occurrence.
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
#include "util/result.h"
#include "util/time.h"
#include "util/uuid.h"

namespace korvel::cloud {

namespace server_msg {

// "welcome": session parameters and the cloud's version advisory.
struct Welcome {
  util::Timestamp server_time;
  std::uint64_t heartbeat_interval_secs = 0;  // 0 keeps the current interval
  std::uint32_t protocol_version = 0;
  std::optional<std::string> latest_runner_version;
  std::optional<std::string> min_runner_version;
  bool operator==(const Welcome&) const = default;
};
// "assign": a run to execute.
struct Assign {
  util::Uuid run_id;
  std::optional<util::Uuid> work_item_id;
  std::string prompt;
  std::optional<std::string> repo_url;
  std::optional<std::string> repo_ref;
  std::optional<std::string> git_work_branch;
  std::optional<std::string> expected_codex_model;
  std::optional<nlohmann::json> approval_policy_overrides;  // an object, as received
  std::optional<util::Timestamp> deadline;
  bool operator==(const Assign&) const = default;
};
// "cancel": stop a run.
struct Cancel {
  util::Uuid run_id;
  std::optional<std::string> reason;
  bool operator==(const Cancel&) const = default;
};
// "decide": the answer to a run's approval request.
struct Decide {
  util::Uuid run_id;
  util::Uuid approval_id;
  ApprovalDecision decision = ApprovalDecision::Accept;
  std::optional<std::string> decided_by;
  bool operator==(const Decide&) const = default;
};
// "config_push": configuration pushed by the cloud, kept uninterpreted.
struct ConfigPush {
  std::optional<nlohmann::json> approval_policy;
  bool operator==(const ConfigPush&) const = default;
};
// "ping": liveness probe.
struct Ping {
  util::Timestamp ts;
  bool operator==(const Ping&) const = default;
};
// "revoke": the runner's access is withdrawn.
struct Revoke {
  std::string reason;
  bool operator==(const Revoke&) const = default;
};
// "remove_runner": the runner was deleted in the cloud (act only on our id).
struct RemoveRunner {
  util::Uuid runner_id;
  std::optional<std::string> reason;
  bool operator==(const RemoveRunner&) const = default;
};
// "resume_ack": the cloud acknowledges a resumed run.
struct ResumeAck {
  util::Uuid run_id;
  std::optional<std::uint64_t> last_seq;  // in the numbering of run_event seq
  std::string status;
  std::optional<std::string> thread_id;
  bool operator==(const ResumeAck&) const = default;
};
// "force_refresh": refresh the access token now.
struct ForceRefresh {
  std::optional<std::string> reason;
  std::optional<std::uint64_t> min_rtg;
  bool operator==(const ForceRefresh&) const = default;
};
// "chat_user_message": one user message of a chat session.
struct ChatUserMessage {
  util::Uuid chat_session_id;
  util::Uuid message_id;
  std::string content;
  std::vector<nlohmann::json> content_parts;  // empty when absent
  std::optional<std::string> local_thread_id;
  std::optional<std::string> local_session_id;
  std::optional<std::string> cwd;
  std::optional<std::string> model;
  bool operator==(const ChatUserMessage&) const = default;
};
// "chat_warm": prepare a chat session before its first message.
struct ChatWarm {
  util::Uuid chat_session_id;
  std::optional<std::string> local_thread_id;
  std::optional<std::string> local_session_id;
  std::optional<std::string> cwd;
  std::optional<std::string> mode;
  bool operator==(const ChatWarm&) const = default;
};
// "chat_cancel": stop the current chat turn.
struct ChatCancel {
  util::Uuid chat_session_id;
  std::optional<std::string> reason;
  bool operator==(const ChatCancel&) const = default;
};
// "chat_close": end a chat session.
struct ChatClose {
  util::Uuid chat_session_id;
  std::optional<std::string> reason;
  bool operator==(const ChatClose&) const = default;
};
// "chat_decide": the answer to a chat approval request.
struct ChatDecide {
  util::Uuid chat_session_id;
  util::Uuid approval_id;
  std::string local_approval_id;
  ApprovalDecision decision = ApprovalDecision::Accept;
  std::optional<std::string> decided_by;
  bool operator==(const ChatDecide&) const = default;
};

}  // namespace server_msg

// The variants are declared in namespace server_msg, outside the sum, so that they are
// complete (and default-constructible) where the std::variant is formed; they
// are named ServerMsg::Welcome and so on.
// The sum lists them in tag order (kServerMsgTags).
struct ServerMsg
    : MessageSum<server_msg::Welcome, server_msg::Assign, server_msg::Cancel, server_msg::Decide,
                 server_msg::ConfigPush, server_msg::Ping, server_msg::Revoke,
                 server_msg::RemoveRunner, server_msg::ResumeAck, server_msg::ForceRefresh,
                 server_msg::ChatUserMessage, server_msg::ChatWarm, server_msg::ChatCancel,
                 server_msg::ChatClose, server_msg::ChatDecide> {
  using Welcome = server_msg::Welcome;
  using Assign = server_msg::Assign;
  using Cancel = server_msg::Cancel;
  using Decide = server_msg::Decide;
  using ConfigPush = server_msg::ConfigPush;
  using Ping = server_msg::Ping;
  using Revoke = server_msg::Revoke;
  using RemoveRunner = server_msg::RemoveRunner;
  using ResumeAck = server_msg::ResumeAck;
  using ForceRefresh = server_msg::ForceRefresh;
  using ChatUserMessage = server_msg::ChatUserMessage;
  using ChatWarm = server_msg::ChatWarm;
  using ChatCancel = server_msg::ChatCancel;
  using ChatClose = server_msg::ChatClose;
  using ChatDecide = server_msg::ChatDecide;

  using MessageSum::MessageSum;

  // The message's "type" tag.
  std::string_view tag() const;

  bool operator==(const ServerMsg&) const = default;
};

inline constexpr std::array<std::string_view, 15> kServerMsgTags = {
    "welcome",     "assign",        "cancel",     "decide",        "config_push",       "ping",
    "revoke",      "remove_runner", "resume_ack", "force_refresh", "chat_user_message", "chat_warm",
    "chat_cancel", "chat_close",    "chat_decide"};

// Decodes one parsed value. The error's message is the one-line reason, e.g.
// "missing field `type`", "unknown variant `Ping`, expected one of `welcome`, …",
// "invalid type: null, expected a string", "invalid length 1, expected struct
// variant ServerMsg::Cancel with 2 elements". Pure; never throws.
Result<ServerMsg> deserialize_server_msg(const nlohmann::json& value);

}  // namespace korvel::cloud
