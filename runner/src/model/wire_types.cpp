#include "model/wire_types.h"

#include "util/json/enum_names.h"

namespace korvel::model {

std::string_view wire_name(RunnerStatus v) { return json::enum_name(v, kRunnerStatusNames); }
std::string_view wire_name(ApprovalKind v) { return json::enum_name(v, kApprovalKindNames); }
std::string_view wire_name(ApprovalDecision v) {
  return json::enum_name(v, kApprovalDecisionNames);
}

std::optional<RunnerStatus> parse_runner_status(std::string_view name) {
  return json::enum_from_name<RunnerStatus>(name, kRunnerStatusNames);
}
std::optional<ApprovalKind> parse_approval_kind(std::string_view name) {
  return json::enum_from_name<ApprovalKind>(name, kApprovalKindNames);
}
std::optional<ApprovalDecision> parse_approval_decision(std::string_view name) {
  return json::enum_from_name<ApprovalDecision>(name, kApprovalDecisionNames);
}

Status decode_json(json::Decoder& d, RunnerStatus& out) {
  return json::decode_enum(d, out, kRunnerStatusNames);
}
Status decode_json(json::Decoder& d, ApprovalKind& out) {
  return json::decode_enum(d, out, kApprovalKindNames);
}
Status decode_json(json::Decoder& d, ApprovalDecision& out) {
  return json::decode_enum(d, out, kApprovalDecisionNames);
}

Status decode_json(json::Decoder& d, TokenUsage& out) {
  return d.record("struct TokenUsage", [&](json::Fields& f) {
    f.required("input", out.input);
    f.required("output", out.output);
    f.required("total", out.total);
  });
}

void write_json(json::Writer& w, RunnerStatus v) { w.string(wire_name(v)); }
void write_json(json::Writer& w, ApprovalKind v) { w.string(wire_name(v)); }
void write_json(json::Writer& w, ApprovalDecision v) { w.string(wire_name(v)); }

void write_json(json::Writer& w, const TokenUsage& v) {
  w.begin_object();
  w.member("input", v.input);
  w.member("output", v.output);
  w.member("total", v.total);
  w.end_object();
}

}  // namespace korvel::model
