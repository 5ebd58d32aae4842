#include <limits>

#include "agents/codex/turn_state.h"
#include "util/json/dom.h"

namespace korvel::codex {
namespace {

using Json = nlohmann::json;
using agent::AgentEvent;
using agent::AgentEventBatch;

// The member `name` of `obj` when `obj` is an object holding it.
const Json* member(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& obj, std::string_view name) {
  const Json* v = member(obj, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

AgentEvent failed(std::optional<std::string> detail) {
  return agent::Failed{std::move(detail), cloud::FailureReason::Internal};
}

AgentEvent approval_request(cloud::ApprovalKind kind, const Json& params) {
  // "approval_id" decides when present, even when it is not text.
  const Json* id = member(params, "approval_id");
  if (id == nullptr) id = member(params, "approvalId");
  std::string approval_id =
      id != nullptr && id->is_string() ? id->get<std::string>() : util::Uuid::new_v4().to_string();
  return agent::ApprovalRequestEvent{std::move(approval_id), kind, params,
                                     text_member(params, "reason")};
}

AgentEvent turn_completed(const Json& params) {
  if (!params.is_object() || params.empty()) return failed("turn/completed without conclusion");
  std::optional<std::string> conclusion = text_member(params, "conclusion");
  const Json* turn = member(params, "turn");
  std::optional<std::string> status;
  const Json* turn_error = nullptr;
  if (turn != nullptr && turn->is_object()) {
    status = text_member(*turn, "status");
    const Json* e = member(*turn, "error");
    if (e != nullptr && !e->is_null()) turn_error = e;
  }
  bool success = conclusion ? *conclusion == "success"
                            : (status == "completed" || status == "succeeded") && !turn_error;
  if (success) {
    if (const Json* done = member(params, "done")) return agent::Completed{*done};
    return agent::Completed{build_codex_done_payload(conclusion, params)};
  }
  if (auto error = text_member(params, "error")) return failed(std::move(error));
  if (conclusion) return failed("turn ended with conclusion=" + *conclusion);
  if (turn_error) return failed("turn completed with error: " + korvel::json::dump(*turn_error));
  return failed("turn/completed without conclusion");
}

void record_pending_command(CodexTurnState& state, const Json& item) {
  PendingCommand cmd;
  cmd.item_id = text_member(item, "id").value_or("");
  cmd.command = text_member(item, "command").value_or("");
  cmd.cwd = text_member(item, "cwd");
  cmd.item = item;
  state.pending_command = std::move(cmd);
}

AgentEventBatch item_started(CodexTurnState& state, const Notification& n) {
  AgentEventBatch out;
  out.push_back(agent::raw_event(n.method, n.params));
  const Json* item = member(n.params, "item");
  if (item == nullptr || text_member(*item, "type") != "commandExecution" ||
      text_member(*item, "status") != "inProgress") {
    return out;
  }
  bool was_waiting = state.waiting_on_approval;
  record_pending_command(state, *item);
  state.synthesized_approval_id.reset();
  state.waiting_on_approval = false;
  if (was_waiting) {
    if (auto approval = synthesize_command_approval(state)) out.push_back(std::move(*approval));
  }
  return out;
}

AgentEventBatch item_completed(CodexTurnState& state, const Notification& n) {
  const Json* item = member(n.params, "item");
  if (item != nullptr && text_member(*item, "type") == "commandExecution" &&
      state.pending_command && item_id_matches(*item, state.pending_command->item_id)) {
    state.pending_command.reset();
    state.synthesized_approval_id.reset();
    state.waiting_on_approval = false;
  }
  return {agent::raw_event(n.method, n.params)};
}

AgentEventBatch status_changed(CodexTurnState& state, const Notification& n) {
  const Json* status = member(n.params, "status");
  const Json* flags = status != nullptr ? member(*status, "activeFlags") : nullptr;
  if (flags != nullptr && has_waiting_on_approval(*flags)) {
    if (state.pending_command && !state.synthesized_approval_id) {
      AgentEventBatch out;
      if (auto approval = synthesize_command_approval(state)) out.push_back(std::move(*approval));
      return out;
    }
    if (!state.pending_command) state.waiting_on_approval = true;
    return {agent::raw_event(n.method, n.params)};
  }
  state.waiting_on_approval = false;
  return {agent::raw_event(n.method, n.params)};
}

AgentEventBatch map_notification(CodexTurnState& state, const Notification& n) {
  const std::string& m = n.method;
  if (m == "turn/completed") return {turn_completed(n.params)};
  if (m == "account/reauthRequired") {
    return {agent::AwaitingReauth{text_member(n.params, "detail")}};
  }
  if (m == "item/commandExecution/requestApproval") {
    return {approval_request(cloud::ApprovalKind::CommandExecution, n.params)};
  }
  if (m == "item/fileChange/requestApproval") {
    return {approval_request(cloud::ApprovalKind::FileChange, n.params)};
  }
  if (m == "error") {
    const Json* retry = member(n.params, "willRetry");
    if (retry != nullptr && retry->is_boolean() && retry->get<bool>()) {
      return {agent::raw_event(n.method, n.params)};
    }
    const Json* error = member(n.params, "error");
    return {failed(error != nullptr ? text_member(*error, "message") : std::nullopt)};
  }
  if (m == "item/started") return item_started(state, n);
  if (m == "item/completed") return item_completed(state, n);
  if (m == "thread/status/changed") return status_changed(state, n);
  return {agent::raw_event(n.method, n.params)};
}

}  // namespace

AgentEventBatch map_codex_notification(CodexTurnState& state, const Incoming& frame) {
  if (state.events_seen != std::numeric_limits<std::uint64_t>::max()) ++state.events_seen;
  if (const auto* n = std::get_if<Notification>(&frame)) return map_notification(state, *n);
  // Approval requests the server sends as requests read like the notifications.
  if (const auto* req = std::get_if<ServerRequest>(&frame);
      req != nullptr && is_handled_server_request(req->method)) {
    return map_notification(state, Notification{req->method, req->params});
  }
  return {};
}

std::optional<AgentEvent> synthesize_command_approval(CodexTurnState& state) {
  if (!state.pending_command || state.synthesized_approval_id) return std::nullopt;
  const PendingCommand& cmd = *state.pending_command;
  std::string id = util::Uuid::new_v4().to_string();
  state.synthesized_approval_id = id;
  Json params = Json::object();
  params["command"] = cmd.command;
  params["cwd"] = cmd.cwd ? Json(*cmd.cwd) : Json();
  params["item_id"] = cmd.item_id;
  params["raw"] = cmd.item;
  params["synthesized"] = true;
  return agent::ApprovalRequestEvent{std::move(id), cloud::ApprovalKind::CommandExecution,
                                     std::move(params),
                                     "codex requesting approval to run: " + cmd.command};
}

Json build_codex_done_payload(const std::optional<std::string>& conclusion, const Json& params,
                              const util::Clock& clock) {
  Json out = Json::object();
  out["conclusion"] = conclusion.value_or("success");
  out["ended_at"] = util::format_rfc3339(clock.now(), util::UtcSuffix::kPlusZero);
  const Json* turn = member(params, "turn");
  out["turn"] = turn != nullptr ? *turn : Json();
  return out;
}

bool has_waiting_on_approval(const Json& flags) {
  if (!flags.is_array()) return false;
  for (const Json& f : flags) {
    if (f.is_string() && f.get_ref<const std::string&>() == "waitingOnApproval") return true;
  }
  return false;
}

bool item_id_matches(const Json& value, std::string_view id) {
  auto v = text_member(value, "id");
  return v && *v == id;
}

}  // namespace korvel::codex
