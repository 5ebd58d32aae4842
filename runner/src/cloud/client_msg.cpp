/*
 * Builds the JSON object for each message a runner sends. serialize_client_msg writes the type
 * tag, then std::visit picks the FieldWriter overload for the variant held, and that overload adds
 * the fields to the same object. The small helpers above it settle how values look: or_null keeps
 * a member and writes null, put_if leaves the member out. Which of the two a field uses is part of
 * the wire format, so swapping them changes what the receiver sees. MirroredRunEvent::from_seq
 * guards the narrower sequence number used in batches.
 */
#include "cloud/client_msg.h"

#include <fmt/format.h>

#include <limits>

namespace korvel::cloud {

namespace {

// Together with timestamp below, this is also handed to or_null as the converter for optional
// values.
nlohmann::json uuid(const util::Uuid& u) { return u.to_string(); }
nlohmann::json timestamp(const util::Timestamp& t) {
  return util::format_rfc3339(t, util::UtcSuffix::kZ);
}
nlohmann::json tokens(const TokenUsage& t) {
  return nlohmann::json{{"input", t.input}, {"output", t.output}, {"total", t.total}};
}

// "null when none".
template <typename T, typename F>
nlohmann::json or_null(const std::optional<T>& v, F convert) {
  // convert is called only when there is a value, so converters never have to handle an empty
  // optional.
  return v ? convert(*v) : nlohmann::json(nullptr);
}
nlohmann::json or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// "left out when none".
void put_if(nlohmann::json& o, const char* key, const std::optional<std::string>& v) {
  // Presence decides, not content: a model set to an empty string is written as "model":"".
  if (v) o[key] = *v;
}
void put_if(nlohmann::json& o, const char* key, const std::optional<TokenUsage>& v) {
  // A TokenUsage of all zeros is still written; only an absent one is left out.
  if (v) o[key] = tokens(*v);
}

nlohmann::json workspace_state(const WorkspaceState& s) {
  return nlohmann::json{
      {"branch", or_null(s.branch)}, {"dirty", s.dirty}, {"head", or_null(s.head)}};
}

nlohmann::json mirrored(const MirroredRunEvent& e) {
  return nlohmann::json{{"seq", e.seq}, {"kind", e.kind}, {"payload", e.payload}};
}

// The fields of each message (the tag is added by the caller).
struct FieldWriter {
  // Borrowed from serialize_client_msg, which must keep the object alive during the visit.
  // std::visit needs an overload for each alternative, so a variant added to ClientMsg does not
  // compile until it has one here.
  nlohmann::json& o;

  void operator()(const ClientMsg::Hello& m) {
    o["runner_id"] = uuid(m.runner_id);
    o["version"] = m.version;
    o["os"] = m.os;
    o["arch"] = m.arch;
    o["status"] = wire_name(m.status);
    // An idle runner sends an explicit null here, whereas a missing project_slug below leaves no
    // member at all.
    o["in_flight_run"] = or_null(m.in_flight_run, uuid);
    o["protocol_version"] = m.protocol_version;
    put_if(o, "project_slug", m.project_slug);
  }
  void operator()(const ClientMsg::Heartbeat& m) {
    o["ts"] = timestamp(m.ts);
    o["status"] = wire_name(m.status);
    o["in_flight_run"] = or_null(m.in_flight_run, uuid);
  }
  void operator()(const ClientMsg::Accept& m) {
    o["run_id"] = uuid(m.run_id);
    o["workspace_state"] = workspace_state(m.workspace_state);
  }
  void operator()(const ClientMsg::RunQueued& m) {
    o["run_id"] = uuid(m.run_id);
    o["queue_position"] = m.queue_position;
  }
  void operator()(const ClientMsg::RunStarted& m) {
    o["run_id"] = uuid(m.run_id);
    o["thread_id"] = m.thread_id;
    o["started_at"] = timestamp(m.started_at);
    put_if(o, "model", m.model);
  }
  void operator()(const ClientMsg::RunEvent& m) {
    o["run_id"] = uuid(m.run_id);
    // Kept at the full 64 bits, unlike the seq inside a run_events batch.
    o["seq"] = m.seq;
    o["kind"] = m.kind;
    o["payload"] = m.payload;
  }
  void operator()(const ClientMsg::RunEvents& m) {
    o["run_id"] = uuid(m.run_id);
    // Starts as an array on purpose: a default-constructed json is null, so an empty batch would
    // otherwise be written as null instead of [].
    nlohmann::json events = nlohmann::json::array();
    // Events are appended in the order given; nothing here sorts them by seq.
    for (const MirroredRunEvent& e : m.events) events.push_back(mirrored(e));
    o["events"] = std::move(events);
  }
  void operator()(const ClientMsg::ApprovalRequest& m) {
    o["run_id"] = uuid(m.run_id);
    o["approval_id"] = uuid(m.approval_id);
    o["kind"] = wire_name(m.kind);
    o["payload"] = m.payload;
    o["reason"] = or_null(m.reason);
    // timestamp runs only if an expiry is set; otherwise the member is null.
    o["expires_at"] = or_null(m.expires_at, timestamp);
  }
  void operator()(const ClientMsg::RunAwaitingReauth& m) {
    o["run_id"] = uuid(m.run_id);
    o["detail"] = or_null(m.detail);
  }
  void operator()(const ClientMsg::RunCompleted& m) {
    o["run_id"] = uuid(m.run_id);
    o["done_payload"] = m.done_payload;
    o["ended_at"] = timestamp(m.ended_at);
    put_if(o, "tokens", m.tokens);
    put_if(o, "model", m.model);
  }
  void operator()(const ClientMsg::RunPaused& m) {
    o["run_id"] = uuid(m.run_id);
    o["payload"] = m.payload;
    o["paused_at"] = timestamp(m.paused_at);
    put_if(o, "tokens", m.tokens);
    put_if(o, "model", m.model);
  }
  void operator()(const ClientMsg::RunFailed& m) {
    o["run_id"] = uuid(m.run_id);
    o["reason"] = wire_name(m.reason);
    // detail is null when absent, while tokens and model below vanish, so one message mixes both
    // rules.
    o["detail"] = or_null(m.detail);
    o["ended_at"] = timestamp(m.ended_at);
    put_if(o, "tokens", m.tokens);
    put_if(o, "model", m.model);
  }
  void operator()(const ClientMsg::RunCancelled& m) {
    o["run_id"] = uuid(m.run_id);
    o["cancelled_at"] = timestamp(m.cancelled_at);
    put_if(o, "tokens", m.tokens);
    put_if(o, "model", m.model);
  }
  void operator()(const ClientMsg::RunResumed& m) {
    o["run_id"] = uuid(m.run_id);
    o["thread_id"] = m.thread_id;
    o["elapsed_ms"] = m.elapsed_ms;
  }
  void operator()(const ClientMsg::ChatStarted& m) {
    o["chat_session_id"] = uuid(m.chat_session_id);
    o["local_thread_id"] = m.local_thread_id;
    o["local_session_id"] = or_null(m.local_session_id);
    o["started_at"] = timestamp(m.started_at);
  }
  void operator()(const ClientMsg::ChatMessageStarted& m) {
    o["chat_session_id"] = uuid(m.chat_session_id);
    o["message_id"] = uuid(m.message_id);
    o["turn_id"] = or_null(m.turn_id);
    o["started_at"] = timestamp(m.started_at);
  }
  void operator()(const ClientMsg::ChatEvent& m) {
    o["chat_session_id"] = uuid(m.chat_session_id);
    o["bridge_seq"] = m.bridge_seq;
    o["kind"] = m.kind;
    o["payload"] = m.payload;
  }
  void operator()(const ClientMsg::ChatApprovalRequest& m) {
    o["chat_session_id"] = uuid(m.chat_session_id);
    // Plain text, not a UUID like approval_id in ApprovalRequest, so it is copied without
    // conversion.
    o["local_approval_id"] = m.local_approval_id;
    o["kind"] = wire_name(m.kind);
    o["payload"] = m.payload;
    o["reason"] = or_null(m.reason);
    o["expires_at"] = or_null(m.expires_at, timestamp);
  }
  void operator()(const ClientMsg::ChatMessageCompleted& m) {
    o["chat_session_id"] = uuid(m.chat_session_id);
    o["message_id"] = uuid(m.message_id);
    o["turn_id"] = or_null(m.turn_id);
    o["assistant_message"] = or_null(m.assistant_message);
    // A string in this message rather than an enumeration, hence no wire_name.
    o["status"] = m.status;
    o["completed_at"] = timestamp(m.completed_at);
  }
  void operator()(const ClientMsg::ChatFailed& m) {
    o["chat_session_id"] = uuid(m.chat_session_id);
    o["code"] = m.code;
    o["detail"] = or_null(m.detail);
    o["failed_at"] = timestamp(m.failed_at);
  }
  void operator()(const ClientMsg::ChatClosed& m) {
    o["chat_session_id"] = uuid(m.chat_session_id);
    o["closed_at"] = timestamp(m.closed_at);
  }
  void operator()(const ClientMsg::Bye& m) { o["reason"] = m.reason; }
};

}  // namespace

Result<MirroredRunEvent> MirroredRunEvent::from_seq(std::uint64_t seq, std::string kind,
                                                    nlohmann::json payload) {
  // The check comes before the cast below, which would otherwise wrap: 4294967296 would become 0.
  // The largest value accepted is 4294967295.
  if (seq > std::numeric_limits<std::uint32_t>::max()) {
    return Err(
        Error::format("run event seq {} does not fit the 32-bit seq of a batched event", seq));
  }
  return MirroredRunEvent{static_cast<std::uint32_t>(seq), std::move(kind), std::move(payload)};
}

// The variant's position is the index into kClientMsgTags, so the type list of ClientMsg and the
// tag array must keep the same order. Reordering only one of them would compile and send messages
// under the wrong tag.
std::string_view ClientMsg::tag() const { return kClientMsgTags[value.index()]; }

TransportResult<nlohmann::json> serialize_client_msg(const ClientMsg& msg) {
  try {
    nlohmann::json o = nlohmann::json::object();
    // Being written first does not put it first in the text, since members are sorted by name. No
    // FieldWriter overload may use the key type, or it would replace the tag.
    o["type"] = msg.tag();
    std::visit(FieldWriter{o}, msg.value);
    return o;
  } catch (const nlohmann::json::exception& e) {
    // Only exceptions of the JSON library become a Protocol error; others pass through. Invalid
    // UTF-8 does not surface here, because the library checks encoding when text is dumped, not
    // when a string is stored.
    return TransportError::protocol(fmt::format("serialize ClientMsg: {}", e.what()));
  }
}

}  // namespace korvel::cloud
