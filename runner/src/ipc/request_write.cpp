// serialize_request: {"method":…} or {"method":…,"params":{…}} and a line feed.
#include <type_traits>

#include "ipc/request.h"
#include "util/json/dom.h"
#include "util/json/enum_names.h"
#include "util/json/util_types.h"
#include "util/json/writer.h"

namespace korvel::ipc {

namespace {

using json::Writer;

// Writes a Request as one JSON object and ends it with a line feed. serialize_request writes the
// method name first, then visits the variant and lets overload resolution pick the members
// function for the alternative held. The five types listed here get no params at all, matching the
// ones the reader decodes through its unit path. Required members are always written, and unset
// optional ones are mostly left out.
template <typename T>
constexpr bool kUnitMethod =
    std::is_same_v<T, request::StatusGet> || std::is_same_v<T, request::StatusSubscribe> ||
    std::is_same_v<T, request::ConfigGet> || std::is_same_v<T, request::RunnerReconnect> ||
    std::is_same_v<T, request::RunnerDisconnect>;

// The members of each method's params object, in their order.
void members(Writer& w, const request::RunnerActivateLocal& r) { w.member("runner", r.runner); }
// The reader requires `patch`, so it is written even when its value is JSON null.
void members(Writer& w, const request::ConfigUpdate& r) {
  w.member("patch", r.patch);
  w.member_if("runner", r.runner);
}
// The reader takes a null limit and a missing one alike, so an unset limit reads back as unset.
void members(Writer& w, const request::RunsList& r) {
  w.member("limit", r.limit);  // null when unset, never left out
  w.member_if("runner", r.runner);
}
void members(Writer& w, const request::RunsGet& r) {
  w.member("run_id", r.run_id);
  w.member_if("runner", r.runner);
}
void members(Writer& w, const request::ApprovalsList& r) { w.member_if("runner", r.runner); }
void members(Writer& w, const request::ApprovalsDecide& r) {
  w.member("approval_id", r.approval_id);
  // No key is passed, so the helper has to write the key along with the value.
  serialize_approval_decision(w, r.decision);
  w.member_if("runner", r.runner);
}
void members(Writer& w, const request::DoctorRun& r) { w.member_if("runner", r.runner); }
void members(Writer& w, const request::RunnerRemoveLocal& r) { w.member("runner", r.runner); }

// Keeps the member order of the reader's chat_setting_fields.
template <typename T>
void chat_context(Writer& w, const T& r) {
  w.member_if("runner", r.runner);
  w.member_if("cwd", r.cwd);
  w.member_if("model", r.model);
  w.member_if("mode", r.mode);
  w.member_if("local_thread_id", r.local_thread_id);
  w.member_if("local_session_id", r.local_session_id);
}
void members(Writer& w, const request::ChatWarm& r) {
  w.member("chat_session_id", r.chat_session_id);
  chat_context(w, r);
}
void members(Writer& w, const request::ChatSend& r) {
  w.member("chat_session_id", r.chat_session_id);
  w.member("message_id", r.message_id);
  w.member("content", r.content);
  chat_context(w, r);
}
template <typename T>
void chat_ending(Writer& w, const T& r) {
  w.member("chat_session_id", r.chat_session_id);
  w.member_if("runner", r.runner);
  w.member_if("reason", r.reason);
}
void members(Writer& w, const request::ChatCancel& r) { chat_ending(w, r); }
void members(Writer& w, const request::ChatClose& r) { chat_ending(w, r); }
void members(Writer& w, const request::ChatDecide& r) {
  w.member("chat_session_id", r.chat_session_id);
  w.member("local_approval_id", r.local_approval_id);
  serialize_approval_decision(w, r.decision);
  w.member_if("runner", r.runner);
}

}  // namespace

// Uses the same name table as decode_json, which keeps both directions in step.
std::string_view wire_name(ChatMode v) { return json::enum_name(v, kChatModeNames); }
void write_json(json::Writer& w, ChatMode v) { w.string(wire_name(v)); }

// Relies on the alternatives of Request standing in the order of kRequestMethodNames; index 5, for
// example, must be RunsList.
std::string_view method_name(const Request& request) {
  return kRequestMethodNames[request.index()];
}

std::string serialize_request(const Request& request) {
  std::string out;
  out.reserve(128);
  Writer w(out);
  w.begin_object();
  w.member("method", method_name(request));
  std::visit(
      [&w](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        // Has to be a compile-time branch: unit types have no members overload, so a plain if
        // would not compile.
        if constexpr (!kUnitMethod<T>) {
          w.key("params");
          w.begin_object();
          members(w, r);
          w.end_object();
        }
      },
      request);
  w.end_object();
  out.push_back('\n');
  return out;
}

}  // namespace korvel::ipc
