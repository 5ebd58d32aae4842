// deserialize_request: the daemon's reading of one request line.
//
// The envelope is adjacently tagged ("method" and "params" in either order,
// or the array [method, params]); the decode framework reads it and words the
// faults. One rule is ours: when "params" comes before "method", its faults can
// only be found once the method is known, and they are reported at the last
// byte of the method's value, where the reader stands when it finds them (not
// at whatever closing bracket follows).
#include <span>
#include <string>

#include "ipc/pipe_options.h"
#include "ipc/request.h"
#include "util/json/decoder.h"
#include "util/json/dom.h"
#include "util/json/enum_names.h"
#include "util/json/util_types.h"

namespace korvel::ipc {

namespace {

using json::Decoder;
using json::Fields;

constexpr json::AdjacentTag kRequestTag{
    "method", "params", "adjacently tagged enum Request",
    std::span<const std::string_view>(kRequestMethodNames.data(), kDaemonRequestMethods)};
constexpr json::AdjacentTag kDesktopRequestTag{
    "method", "params", "adjacently tagged enum Request",
    std::span<const std::string_view>(kRequestMethodNames.data(), kRequestMethodNames.size())};

// Params are an object only (an array is refused like any other non-object).
constexpr json::RecordOptions kObjectOnly{.positional = false};

bool is_unit_method(std::size_t method) {
  return method == 1 || method == 2 || method == 3 || method == 10 || method == 11;
}

std::string struct_variant(std::size_t method) {
  return "struct variant Request::" + std::string(kRequestEnumeratorNames[method]);
}

template <typename T>
Status params_record(Decoder& d, std::size_t method, Request& out, void (*fields)(Fields&, T&)) {
  T value;
  TRY(d.record(
      struct_variant(method), [&](Fields& f) { fields(f, value); }, kObjectOnly));
  out = std::move(value);
  return {};
}

void runner_only(Fields& f, request::RunnerActivateLocal& r) { f.required("runner", r.runner); }
void runner_only(Fields& f, request::RunnerRemoveLocal& r) { f.required("runner", r.runner); }
void config_update(Fields& f, request::ConfigUpdate& r) {
  f.required("patch", r.patch);
  f.optional("runner", r.runner);
}
void runs_list(Fields& f, request::RunsList& r) {
  f.optional("limit", r.limit);
  f.optional("runner", r.runner);
}
void runs_get(Fields& f, request::RunsGet& r) {
  f.required("run_id", r.run_id);
  f.optional("runner", r.runner);
}
void approvals_list(Fields& f, request::ApprovalsList& r) { f.optional("runner", r.runner); }
void approvals_decide(Fields& f, request::ApprovalsDecide& r) {
  f.required("approval_id", r.approval_id);
  f.required("decision", r.decision);
  f.optional("runner", r.runner);
}
void doctor_run(Fields& f, request::DoctorRun& r) { f.optional("runner", r.runner); }

// The chat methods' members that several share, in their written order.
template <typename T>
void chat_setting_fields(Fields& f, T& r) {
  f.optional("runner", r.runner);
  f.optional("cwd", r.cwd);
  f.optional("model", r.model);
  f.optional("mode", r.mode);
  f.optional("local_thread_id", r.local_thread_id);
  f.optional("local_session_id", r.local_session_id);
}
void chat_warm(Fields& f, request::ChatWarm& r) {
  f.required("chat_session_id", r.chat_session_id);
  chat_setting_fields(f, r);
}
void chat_send(Fields& f, request::ChatSend& r) {
  f.required("chat_session_id", r.chat_session_id);
  f.required("message_id", r.message_id);
  f.required("content", r.content);
  chat_setting_fields(f, r);
}
template <typename T>
void chat_end(Fields& f, T& r) {
  f.required("chat_session_id", r.chat_session_id);
  f.optional("runner", r.runner);
  f.optional("reason", r.reason);
}
void chat_decide(Fields& f, request::ChatDecide& r) {
  f.required("chat_session_id", r.chat_session_id);
  f.required("local_approval_id", r.local_approval_id);
  f.required("decision", r.decision);
  f.optional("runner", r.runner);
}

template <typename T>
Status unit(Decoder& d, std::size_t method, Request& out) {
  TRY(d.unit_payload("unit variant Request::" + std::string(kRequestEnumeratorNames[method])));
  out = T{};
  return {};
}

Status decode_params(Decoder& d, std::size_t method, Request& out) {
  switch (method) {
    case 0:
      return params_record<request::RunnerActivateLocal>(d, method, out, runner_only);
    case 1:
      return unit<request::StatusGet>(d, method, out);
    case 2:
      return unit<request::StatusSubscribe>(d, method, out);
    case 3:
      return unit<request::ConfigGet>(d, method, out);
    case 4:
      return params_record<request::ConfigUpdate>(d, method, out, config_update);
    case 5:
      return params_record<request::RunsList>(d, method, out, runs_list);
    case 6:
      return params_record<request::RunsGet>(d, method, out, runs_get);
    case 7:
      return params_record<request::ApprovalsList>(d, method, out, approvals_list);
    case 8:
      return params_record<request::ApprovalsDecide>(d, method, out, approvals_decide);
    case 9:
      return params_record<request::DoctorRun>(d, method, out, doctor_run);
    case 10:
      return unit<request::RunnerReconnect>(d, method, out);
    case 11:
      return unit<request::RunnerDisconnect>(d, method, out);
    case 12:
      return params_record<request::RunnerRemoveLocal>(d, method, out, runner_only);
    case 13:
      return params_record<request::ChatWarm>(d, method, out, chat_warm);
    case 14:
      return params_record<request::ChatSend>(d, method, out, chat_send);
    case 15:
      return params_record<request::ChatCancel>(d, method, out, chat_end<request::ChatCancel>);
    case 16:
      return params_record<request::ChatClose>(d, method, out, chat_end<request::ChatClose>);
    default:
      return params_record<request::ChatDecide>(d, method, out, chat_decide);
  }
}

// A method without "params" in the object form.
Status no_params(std::size_t method, Request& out) {
  if (!is_unit_method(method)) return Err(json::missing_field("params"));
  switch (method) {
    case 1:
      out = request::StatusGet{};
      break;
    case 2:
      out = request::StatusSubscribe{};
      break;
    case 3:
      out = request::ConfigGet{};
      break;
    case 10:
      out = request::RunnerReconnect{};
      break;
    default:
      out = request::RunnerDisconnect{};
  }
  return {};
}

Status decode_request(Decoder& d, Request& out, Revision revision) {
  const json::AdjacentTag& tag = revision == Revision::kDaemon ? kRequestTag : kDesktopRequestTag;
  return d.adjacently_tagged(tag, [&](std::size_t method, Decoder* params) -> Status {
    if (params == nullptr) return no_params(method, out);
    Status st = decode_params(*params, method, out);
    // A held copy's faults carry no place: they are found here, just after the
    // method's value.
    if (!st.ok() && params != &d) return Err(d.place(std::move(st).error()));
    return st;
  });
}

}  // namespace

Status decode_json(json::Decoder& d, ChatMode& out) {
  return json::decode_enum(d, out, kChatModeNames);
}

Result<Request> deserialize_request(std::string_view line, Revision revision) {
  Decoder d(line, kPipeDecodeOptions);
  Request out;
  TRY(decode_request(d, out, revision));
  TRY(d.finish());
  return out;
}

}  // namespace korvel::ipc
