/*
 * Reads and writes a runner's status record and the records nested in it. The snapshot's reader
 * and writer call those of the current run, the observability data and the refused endings, so an
 * error in a nested record fails the whole read. The order of the field calls in a reader is also
 * the order of places in the array form, so a new member may only go at the end.
 */
#include "ipc/runner_status.h"

#include "util/json/util_types.h"

namespace korvel::ipc {

Status decode_json(json::Decoder& d, CurrentRunSummary& out) {
  return d.record("struct CurrentRunSummary", [&](json::Fields& f) {
    f.required("run_id", out.run_id);
    // May be missing from an object, but its place in an array may not: four values for these five
    // members give an invalid length error.
    f.optional("thread_id", out.thread_id);
    f.required("status", out.status);
    f.required("started_at", out.started_at);
    f.required("events", out.events);
  });
}

Status decode_json(json::Decoder& d, ObservabilitySnapshot& out) {
  return d.record("struct ObservabilitySnapshot", [&](json::Fields& f) {
    f.defaulted("last_event_at", out.last_event_at);
    f.defaulted("last_event_kind", out.last_event_kind);
    f.defaulted("last_event_summary", out.last_event_summary);
    f.defaulted("agent_pid", out.agent_pid);
    f.defaulted("agent_subprocess_alive", out.agent_subprocess_alive);
    f.defaulted("tokens", out.tokens);
    f.defaulted("model", out.model);
    f.defaulted("turn_count", out.turn_count);
  });
}

Status decode_json(json::Decoder& d, RefusedEnding& out) {
  return d.record("struct RefusedEnding", [&](json::Fields& f) {
    f.required("run_id", out.run_id);
    f.required("answer", out.answer);
  });
}

void write_json(json::Writer& w, const RefusedEnding& v) {
  w.begin_object();
  w.member("run_id", v.run_id);
  w.member("answer", v.answer);
  w.end_object();
}

Status decode_json(json::Decoder& d, RunnerStatusSnapshot& out) {
  std::optional<std::vector<util::Uuid>> chat_turns;
  std::optional<std::vector<util::Uuid>> awaiting;
  Status read = d.record("struct RunnerStatusSnapshot", [&](json::Fields& f) {
    f.required("runner_id", out.runner_id);
    f.required("name", out.name);
    f.defaulted("project_slug", out.project_slug);
    f.defaulted("pod_id", out.pod_id);
    f.required("status", out.status);
    // The default covers a missing member only. Null is still a type error for this plain bool,
    // while project_slug above accepts it because it is an optional.
    f.defaulted("connected", out.connected);
    f.optional("current_run", out.current_run);
    f.required("approvals_pending", out.approvals_pending);
    // The ninth place, and the last one an array must fill: eight values fail with invalid length
    // 8, nine are enough.
    f.optional("last_heartbeat", out.last_heartbeat);
    f.defaulted("last_session_open", out.last_session_open);
    f.defaulted("consecutive_bootstrap_failures", out.consecutive_bootstrap_failures);
    f.defaulted("observability", out.observability);
    // Goes through a local optional so that null reads as no turns; a vector read directly would
    // refuse null as a wrong type.
    f.defaulted("chat_turns", chat_turns);
    f.defaulted("end_reason", out.end_reason);
    f.defaulted("refused_endings", out.refused_endings);
    // Last: an array form's places stay those of the members before it.
    f.defaulted("chat_turns_awaiting_approval", awaiting);
  });
  // Missing and null both become an empty list here, which also clears what a reused record held
  // before. After a failed read the two lists in the output stay untouched.
  if (read.ok()) {
    out.chat_turns = std::move(chat_turns).value_or(std::vector<util::Uuid>{});
    out.chat_turns_awaiting_approval = std::move(awaiting).value_or(std::vector<util::Uuid>{});
  }
  return read;
}

void write_json(json::Writer& w, const CurrentRunSummary& v) {
  w.begin_object();
  w.member("run_id", v.run_id);
  w.member("thread_id", v.thread_id);
  w.member("status", v.status);
  w.member("started_at", v.started_at);
  w.member("events", v.events);
  w.end_object();
}

// The last shell command is neither written here nor read above, so a snapshot holding one does
// not compare equal after a round trip.
void write_json(json::Writer& w, const ObservabilitySnapshot& v) {
  w.begin_object();
  w.member_if("last_event_at", v.last_event_at);
  w.member_if("last_event_kind", v.last_event_kind);
  w.member_if("last_event_summary", v.last_event_summary);
  w.member_if("agent_pid", v.agent_pid);
  w.member_if("agent_subprocess_alive", v.agent_subprocess_alive);
  w.member_if("tokens", v.tokens);
  w.member_if("model", v.model);
  w.member_if("turn_count", v.turn_count);
  w.end_object();
}

void write_json(json::Writer& w, const RunnerStatusSnapshot& v) {
  w.begin_object();
  w.member("runner_id", v.runner_id);
  w.member("name", v.name);
  w.member_if("project_slug", v.project_slug);
  w.member_if("pod_id", v.pod_id);
  w.member("status", v.status);
  w.member("connected", v.connected);
  w.member("current_run", v.current_run);
  w.member("approvals_pending", v.approvals_pending);
  w.member("last_heartbeat", v.last_heartbeat);
  w.member_if("last_session_open", v.last_session_open);
  w.member("consecutive_bootstrap_failures", v.consecutive_bootstrap_failures);
  w.member_if("observability", v.observability);
  // An empty list is left out instead of written as [], so input with [] or null for it loses the
  // member when written again.
  if (!v.chat_turns.empty()) w.member("chat_turns", v.chat_turns);
  w.member_if("end_reason", v.end_reason);
  if (!v.refused_endings.empty()) w.member("refused_endings", v.refused_endings);
  if (!v.chat_turns_awaiting_approval.empty()) {
    w.member("chat_turns_awaiting_approval", v.chat_turns_awaiting_approval);
  }
  w.end_object();
}

}  // namespace korvel::ipc
