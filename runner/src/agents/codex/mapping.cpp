/*
 * Turns one decoded frame of the app server into agent events: one event for a frame that belongs
 * to the current turn, none for the rest. Frames enter through map_codex_notification, which
 * counts them, recasts answerable server requests as notifications and drops those of another turn
 * before the method picks the event. CodexTurnState carries the turn id, the last agent message
 * and the count between calls, so frames must be fed in the order they arrived.
 */
#include <limits>

#include "agents/codex/turn_state.h"
#include "util/json/dom.h"

namespace korvel::codex {
namespace {

using Json = nlohmann::json;
using agent::AgentEvent;
using agent::AgentEventBatch;

using json::member;
using json::text_member;

AgentEvent failed(std::optional<std::string> detail) {
  return agent::Failed{std::move(detail), cloud::FailureReason::Internal};
}

AgentEvent approval_request(cloud::ApprovalKind kind, const Json& params) {
  // "approval_id" decides when present, even when it is not text.
  const Json* id = member(params, "approval_id");
  // The second spelling is read only when the first is absent: {"approval_id":5,"approvalId":"b"}
  // yields a fresh UUID, not "b".
  if (id == nullptr) id = member(params, "approvalId");
  std::string approval_id =
      id != nullptr && id->is_string() ? id->get<std::string>() : util::Uuid::new_v4().to_string();
  return agent::ApprovalRequestEvent{std::move(approval_id), kind, params,
                                     text_member(params, "reason")};
}

// The completion carries no reply of its own; the reply is the turn's last
// completed agent message. A payload the server gave ("done") keeps its own.
void add_reply(Json& payload, const std::optional<std::string>& reply) {
  if (reply && payload.is_object() && !payload.contains("message")) payload["message"] = *reply;
}

// Each later message replaces the one before it, while an item without text leaves the earlier
// reply standing.
void note_agent_message(CodexTurnState& state, const Notification& n) {
  if (n.method != "item/completed") return;
  const Json* item = member(n.params, "item");
  if (item == nullptr || text_member(*item, "type") != "agentMessage") return;
  if (auto text = text_member(*item, "text")) state.last_agent_message = std::move(text);
}

AgentEvent turn_completed(const Json& params, const std::optional<std::string>& reply) {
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
  // A textual conclusion outranks the turn's status, so "success" with status "failed" still
  // completes. Without one, the status must be "completed" or "succeeded" and the turn's error
  // absent or null.
  bool success = conclusion ? *conclusion == "success"
                            : (status == "completed" || status == "succeeded") && !turn_error;
  if (success) {
    const Json* done = member(params, "done");
    Json payload = done != nullptr ? *done : build_codex_done_payload(conclusion, params);
    add_reply(payload, reply);
    return agent::Completed{std::move(payload)};
  }
  // The failure detail comes from the first source that has one: error text, conclusion, the
  // turn's error object, then its status.
  if (auto error = text_member(params, "error")) return failed(std::move(error));
  if (conclusion) return failed("turn ended with conclusion=" + *conclusion);
  if (turn_error) return failed("turn completed with error: " + korvel::json::dump(*turn_error));
  // An interrupted turn says so instead of looking like a malformed frame.
  if (status) return failed("turn ended with status=" + *status);
  return failed("turn/completed without conclusion");
}

AgentEventBatch map_notification(CodexTurnState& state, const Notification& n) {
  const std::string& m = n.method;
  if (m == "turn/completed") return {turn_completed(n.params, state.last_agent_message)};
  // This runs ahead of the method checks because item/completed also leaves as a raw event at the
  // end.
  note_agent_message(state, n);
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
    // Only a boolean true counts as a retry and keeps the turn going; the text "true" falls
    // through to a failure.
    const Json* retry = member(n.params, "willRetry");
    if (retry != nullptr && retry->is_boolean() && retry->get<bool>()) {
      return {agent::raw_event(n.method, n.params)};
    }
    const Json* error = member(n.params, "error");
    return {failed(error != nullptr ? text_member(*error, "message") : std::nullopt)};
  }
  return {agent::raw_event(n.method, n.params)};
}

}  // namespace

// A turnId that is not text is passed over, and turn.id is tried next.
std::optional<std::string> frame_turn_id(const Json& params) {
  if (auto id = text_member(params, "turnId")) return id;
  if (const Json* turn = member(params, "turn")) return text_member(*turn, "id");
  return std::nullopt;
}

AgentEventBatch map_codex_notification(CodexTurnState& state, const Incoming& frame) {
  // Counting comes before any filter, so responses and dropped frames count too; at the maximum
  // the counter stays put instead of wrapping to 0.
  if (state.events_seen != std::numeric_limits<std::uint64_t>::max()) ++state.events_seen;
  const Notification* n = std::get_if<Notification>(&frame);
  // Approval requests come as server requests; they read like notifications.
  Notification from_request;
  if (const auto* req = std::get_if<ServerRequest>(&frame);
      req != nullptr && is_answerable_server_request(*req)) {
    from_request = Notification{req->method, req->params};
    // The pointer outlives this block, which is why from_request is declared outside it.
    n = &from_request;
  }
  if (n == nullptr) return {};
  // A frame of another turn is what a finished turn left behind (its own
  // turn/completed after an error, say): it must not end or feed this one.
  if (!state.turn_id.empty()) {
    // A frame that names no turn passes as the current one's.
    auto owner = frame_turn_id(n->params);
    if (owner && *owner != state.turn_id) return {};
  }
  return map_notification(state, *n);
}

// A missing conclusion is written as "success", which holds because turn_completed calls this only
// for a successful turn.
Json build_codex_done_payload(const std::optional<std::string>& conclusion, const Json& params,
                              const util::Clock& clock) {
  Json out = Json::object();
  out["conclusion"] = conclusion.value_or("success");
  out["ended_at"] = util::format_rfc3339(clock.now(), util::UtcSuffix::kPlusZero);
  const Json* turn = member(params, "turn");
  out["turn"] = turn != nullptr ? *turn : Json();
  return out;
}

}  // namespace korvel::codex
