// The requests a local client writes on the daemon's pipe, one per line.
//
// A request is the object {"method": name, "params": {…}}; methods without
// parameters have no "params" member. Written members follow the order
// declared here. The first thirteen methods are the daemon's; the desktop's
// revision appends the five chat methods, which the daemon's reader does not
// know (it refuses them as an unknown method).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ipc/approval.h"
#include "ipc/revision.h"
#include "util/result.h"
#include "util/uuid.h"

namespace korvel::ipc {

// The desktop chat's access mode, written as its name.
enum class ChatMode { Ask, Workspace, FullAccess };
inline constexpr std::array<std::string_view, 3> kChatModeNames = {"ask", "workspace",
                                                                   "full_access"};
std::string_view wire_name(ChatMode v);
void write_json(json::Writer& w, ChatMode v);
Status decode_json(json::Decoder& d, ChatMode& out);

// An unset `runner` is left out, never written as null. For the methods whose
// optional runner restricts them, no runner means every runner of the daemon.
namespace request {
struct RunnerActivateLocal {
  std::string runner{};
  bool operator==(const RunnerActivateLocal&) const = default;
};
struct StatusGet {
  bool operator==(const StatusGet&) const = default;
};
struct StatusSubscribe {
  bool operator==(const StatusSubscribe&) const = default;
};
struct ConfigGet {
  bool operator==(const ConfigGet&) const = default;
};
struct ConfigUpdate {
  nlohmann::json patch{};               // merged into the configuration's JSON form
  std::optional<std::string> runner{};  // accepted, not consulted
  bool operator==(const ConfigUpdate&) const = default;
};
struct RunsList {
  std::optional<std::uint64_t> limit{};  // none (written as null) means 100
  std::optional<std::string> runner{};
  bool operator==(const RunsList&) const = default;
};
struct RunsGet {
  util::Uuid run_id{};
  std::optional<std::string> runner{};
  bool operator==(const RunsGet&) const = default;
};
struct ApprovalsList {
  std::optional<std::string> runner{};
  bool operator==(const ApprovalsList&) const = default;
};
struct ApprovalsDecide {
  std::string approval_id{};
  ApprovalDecision decision = ApprovalDecision::Accept;
  std::optional<std::string> runner{};
  bool operator==(const ApprovalsDecide&) const = default;
};
struct DoctorRun {
  std::optional<std::string> runner{};
  bool operator==(const DoctorRun&) const = default;
};
struct RunnerReconnect {
  bool operator==(const RunnerReconnect&) const = default;
};
struct RunnerDisconnect {
  bool operator==(const RunnerDisconnect&) const = default;
};
struct RunnerRemoveLocal {
  std::string runner{};
  bool operator==(const RunnerRemoveLocal&) const = default;
};

// The desktop revision's chat methods. Optional members are left out when
// absent, never written as null.
struct ChatWarm {
  util::Uuid chat_session_id{};
  std::optional<std::string> runner{};
  std::optional<std::string> cwd{};
  std::optional<std::string> model{};
  std::optional<ChatMode> mode{};
  std::optional<std::string> local_thread_id{};
  std::optional<std::string> local_session_id{};
  bool operator==(const ChatWarm&) const = default;
};
struct ChatSend {
  util::Uuid chat_session_id{};
  util::Uuid message_id{};
  std::string content{};
  std::optional<std::string> runner{};
  std::optional<std::string> cwd{};
  std::optional<std::string> model{};
  std::optional<ChatMode> mode{};
  std::optional<std::string> local_thread_id{};
  std::optional<std::string> local_session_id{};
  bool operator==(const ChatSend&) const = default;
};
struct ChatCancel {
  util::Uuid chat_session_id{};
  std::optional<std::string> runner{};
  std::optional<std::string> reason{};
  bool operator==(const ChatCancel&) const = default;
};
struct ChatClose {
  util::Uuid chat_session_id{};
  std::optional<std::string> runner{};
  std::optional<std::string> reason{};
  bool operator==(const ChatClose&) const = default;
};
struct ChatDecide {
  util::Uuid chat_session_id{};
  std::string local_approval_id{};
  ApprovalDecision decision = ApprovalDecision::Accept;
  std::optional<std::string> runner{};
  bool operator==(const ChatDecide&) const = default;
};
}  // namespace request

// In method order: the variant's index is the method's position.
using Request =
    std::variant<request::RunnerActivateLocal, request::StatusGet, request::StatusSubscribe,
                 request::ConfigGet, request::ConfigUpdate, request::RunsList, request::RunsGet,
                 request::ApprovalsList, request::ApprovalsDecide, request::DoctorRun,
                 request::RunnerReconnect, request::RunnerDisconnect, request::RunnerRemoveLocal,
                 request::ChatWarm, request::ChatSend, request::ChatCancel, request::ChatClose,
                 request::ChatDecide>;

// The wire names and the enumerator names (as fault messages name them:
// Request::StatusGet), in method order.
inline constexpr std::array<std::string_view, 18> kRequestMethodNames = {
    "runner_activate_local",
    "status_get",
    "status_subscribe",
    "config_get",
    "config_update",
    "runs_list",
    "runs_get",
    "approvals_list",
    "approvals_decide",
    "doctor_run",
    "runner_reconnect",
    "runner_disconnect",
    "runner_remove_local",
    "chat_warm",
    "chat_send",
    "chat_cancel",
    "chat_close",
    "chat_decide",
};
inline constexpr std::array<std::string_view, 18> kRequestEnumeratorNames = {
    "RunnerActivateLocal", "StatusGet",  "StatusSubscribe", "ConfigGet",
    "ConfigUpdate",        "RunsList",   "RunsGet",         "ApprovalsList",
    "ApprovalsDecide",     "DoctorRun",  "RunnerReconnect", "RunnerDisconnect",
    "RunnerRemoveLocal",   "ChatWarm",   "ChatSend",        "ChatCancel",
    "ChatClose",           "ChatDecide",
};
// The daemon's revision knows the first thirteen.
inline constexpr std::size_t kDaemonRequestMethods = 13;

std::string_view method_name(const Request& request);

// The request's frame: compact JSON and one line feed.
std::string serialize_request(const Request& request);

// Reads one request line (trimmed, non-empty, valid UTF-8). The daemon's
// revision knows the thirteen methods; the desktop's also the chat methods,
// which the daemon's server reads to hand them to its chat handler. On failure the error's message
// is the reader's description of the first fault, ending " at line 1 column C" with C the byte
// where it was found; the daemon answers it with 400 and "invalid request: " before it.
Result<Request> deserialize_request(std::string_view line, Revision revision = Revision::kDaemon);

}  // namespace korvel::ipc
