#include "cloud/protocol_types.h"

#include <cstddef>
#include <span>

namespace korvel::cloud {

namespace {

template <typename E, std::size_t N>
std::string_view name_of(E v, const std::array<std::string_view, N>& names) {
  const auto i = static_cast<std::size_t>(v);
  return i < N ? names[i] : std::string_view();
}

template <typename E, std::size_t N>
std::optional<E> find_name(std::string_view name, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <typename E, std::size_t N>
Status decode_enum(json::Decoder& d, E& out, const std::array<std::string_view, N>& names) {
  return d.unit_enum(std::span<const std::string_view>(names), out);
}

}  // namespace

std::string_view wire_name(RunnerStatus v) { return name_of(v, kRunnerStatusNames); }
std::string_view wire_name(FailureReason v) { return name_of(v, kFailureReasonNames); }
std::string_view wire_name(ApprovalKind v) { return name_of(v, kApprovalKindNames); }
std::string_view wire_name(ApprovalDecision v) { return name_of(v, kApprovalDecisionNames); }

std::optional<RunnerStatus> parse_runner_status(std::string_view name) {
  return find_name<RunnerStatus>(name, kRunnerStatusNames);
}
std::optional<FailureReason> parse_failure_reason(std::string_view name) {
  return find_name<FailureReason>(name, kFailureReasonNames);
}
std::optional<ApprovalKind> parse_approval_kind(std::string_view name) {
  return find_name<ApprovalKind>(name, kApprovalKindNames);
}
std::optional<ApprovalDecision> parse_approval_decision(std::string_view name) {
  return find_name<ApprovalDecision>(name, kApprovalDecisionNames);
}

Status decode_json(json::Decoder& d, RunnerStatus& out) {
  return decode_enum(d, out, kRunnerStatusNames);
}
Status decode_json(json::Decoder& d, FailureReason& out) {
  return decode_enum(d, out, kFailureReasonNames);
}
Status decode_json(json::Decoder& d, ApprovalKind& out) {
  return decode_enum(d, out, kApprovalKindNames);
}
Status decode_json(json::Decoder& d, ApprovalDecision& out) {
  return decode_enum(d, out, kApprovalDecisionNames);
}

Status decode_json(json::Decoder& d, TokenUsage& out) {
  return d.record("struct TokenUsage", [&](json::Fields& f) {
    f.required("input", out.input);
    f.required("output", out.output);
    f.required("total", out.total);
  });
}

void write_json(json::Writer& w, RunnerStatus v) { w.string(wire_name(v)); }
void write_json(json::Writer& w, FailureReason v) { w.string(wire_name(v)); }
void write_json(json::Writer& w, ApprovalKind v) { w.string(wire_name(v)); }
void write_json(json::Writer& w, ApprovalDecision v) { w.string(wire_name(v)); }

void write_json(json::Writer& w, const TokenUsage& v) {
  w.begin_object();
  w.member("input", v.input);
  w.member("output", v.output);
  w.member("total", v.total);
  w.end_object();
}

}  // namespace korvel::cloud
