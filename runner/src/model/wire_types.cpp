#include "model/wire_types.h"

#include <cstddef>
#include <span>

namespace korvel::model {

namespace {

template <typename E, std::size_t N>
std::string_view wire_enum_name(E v, const std::array<std::string_view, N>& names) {
  const auto i = static_cast<std::size_t>(v);
  return i < N ? names[i] : std::string_view();
}

template <typename E, std::size_t N>
std::optional<E> wire_enum_find(std::string_view name,
                                const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <typename E, std::size_t N>
Status wire_enum_decode(json::Decoder& d, E& out, const std::array<std::string_view, N>& names) {
  return d.unit_enum(std::span<const std::string_view>(names), out);
}

}  // namespace

std::string_view wire_name(RunnerStatus v) { return wire_enum_name(v, kRunnerStatusNames); }
std::string_view wire_name(ApprovalKind v) { return wire_enum_name(v, kApprovalKindNames); }
std::string_view wire_name(ApprovalDecision v) { return wire_enum_name(v, kApprovalDecisionNames); }

std::optional<RunnerStatus> parse_runner_status(std::string_view name) {
  return wire_enum_find<RunnerStatus>(name, kRunnerStatusNames);
}
std::optional<ApprovalKind> parse_approval_kind(std::string_view name) {
  return wire_enum_find<ApprovalKind>(name, kApprovalKindNames);
}
std::optional<ApprovalDecision> parse_approval_decision(std::string_view name) {
  return wire_enum_find<ApprovalDecision>(name, kApprovalDecisionNames);
}

Status decode_json(json::Decoder& d, RunnerStatus& out) {
  return wire_enum_decode(d, out, kRunnerStatusNames);
}
Status decode_json(json::Decoder& d, ApprovalKind& out) {
  return wire_enum_decode(d, out, kApprovalKindNames);
}
Status decode_json(json::Decoder& d, ApprovalDecision& out) {
  return wire_enum_decode(d, out, kApprovalDecisionNames);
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
