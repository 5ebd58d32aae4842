/*
 * Turns approval sources, statuses and records into the pipe's JSON and back. Enumerations go
 * through name tables, while the record's reader and writer rely on the status overloads for their
 * last member. Writing order is fixed by hand here, so a member added to a struct must be added to
 * both its reader and its writer.
 */
#include "ipc/approval.h"

#include "ipc/pipe_options.h"
#include "util/json/dom.h"
#include "util/json/enum_names.h"
#include "util/json/util_types.h"

namespace korvel::ipc {

std::string_view wire_name(ApprovalSource v) { return json::enum_name(v, kApprovalSourceNames); }

std::optional<ApprovalSource> parse_approval_source(std::string_view name) {
  return json::enum_from_name<ApprovalSource>(name, kApprovalSourceNames);
}

Status decode_json(json::Decoder& d, ApprovalSource& out) {
  return json::decode_enum(d, out, kApprovalSourceNames);
}

Status decode_json(json::Decoder& d, ApprovalStatus& out) {
  // The variant's index is the name's position in kApprovalStatusNames, which has to follow the
  // order of ApprovalStatus's alternatives: 0 pending, 1 resolved, 2 expired.
  return d.external(kApprovalStatusNames, [&](json::Variant& v) -> Status {
    if (v.index() != 1) {
      // Pending and expired carry no data, so {"pending":1} fails here.
      TRY(v.unit());
      if (v.index() == 0) {
        out = ApprovalPending{};
      } else {
        out = ApprovalExpired{};
      }
      return {};
    }
    // Filled apart from `out`, which therefore keeps its old value if a member is missing or
    // malformed.
    ApprovalResolved resolved;
    TRY(v.record("struct variant ApprovalStatus::Resolved", [&](json::Fields& f) {
      f.required("decision", resolved.decision);
      f.required("source", resolved.source);
      f.required("decided_at", resolved.decided_at);
    }));
    out = resolved;
    return {};
  });
}

Status decode_json(json::Decoder& d, ApprovalRecord& out) {
  return d.record("struct ApprovalRecord", [&](json::Fields& f) {
    f.required("approval_id", out.approval_id);
    // The one member with a fallback: without it the record still decodes, with a nil runner.
    f.defaulted("runner_id", out.runner_id);
    f.required("run_id", out.run_id);
    f.required("kind", out.kind);
    f.required("payload", out.payload);
    f.optional("reason", out.reason);
    f.required("requested_at", out.requested_at);
    f.optional("expires_at", out.expires_at);
    f.required("status", out.status);
  });
}

void write_json(json::Writer& w, ApprovalSource v) { w.string(wire_name(v)); }

void serialize_approval_decision(json::Writer& w, ApprovalDecision decision) {
  w.member("decision", decision);
}

void write_json(json::Writer& w, const ApprovalStatus& v) {
  // Only the resolved state needs an object; index 0 or 2 falls through to its bare name.
  if (const auto* resolved = std::get_if<ApprovalResolved>(&v)) {
    w.begin_object();
    w.key("resolved");
    w.begin_object();
    serialize_approval_decision(w, resolved->decision);
    w.member("source", resolved->source);
    w.member("decided_at", resolved->decided_at);
    w.end_object();
    w.end_object();
    return;
  }
  w.string(kApprovalStatusNames[v.index()]);
}

void write_json(json::Writer& w, const ApprovalRecord& v) {
  w.begin_object();
  w.member("approval_id", v.approval_id);
  w.member("runner_id", v.runner_id);
  w.member("run_id", v.run_id);
  w.member("kind", v.kind);
  w.member("payload", v.payload);
  w.member("reason", v.reason);
  w.member("requested_at", v.requested_at);
  w.member("expires_at", v.expires_at);
  w.member("status", v.status);
  w.end_object();
}

Result<ApprovalStatus> deserialize_approval_status(std::string_view text) {
  return json::decode<ApprovalStatus>(text, kPipeDecodeOptions);
}

}  // namespace korvel::ipc
