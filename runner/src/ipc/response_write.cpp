// serialize_response: {"result":…,"data":…} ("ack" without data).
#include <type_traits>

#include "ipc/response.h"
#include "util/json/dom.h"
#include "util/json/util_types.h"
#include "util/json/writer.h"

namespace korvel::ipc {

namespace {

using json::Writer;

// Writes a Response as one compact JSON object. serialize_response puts down the name that belongs
// to the variant's index, then visits the variant with DataWriter, whose overload for the held
// reply writes the value of "data". Both work on one Writer, so the key has to be written just
// before the visit and the object closed after it. The revision matters to the two status replies
// alone.
class DataWriter {
 public:
  DataWriter(Writer& w, Revision revision) : w_(w), revision_(revision) {}

  void operator()(const response::Status& r) { snapshot(r.snapshot); }
  void operator()(const response::StatusDelta& r) { snapshot(r.snapshot); }
  void operator()(const response::Config& r) { json::write_json(w_, r.config); }
  void operator()(const response::Runs& r) { write_json(w_, r.runs); }
  void operator()(const response::Run& r) { write_json(w_, r.detail); }
  void operator()(const response::Approvals& r) { write_json(w_, r.approvals); }
  void operator()(const response::Doctor& r) { write_json(w_, r.report); }
  // std::visit needs an overload for every alternative, although serialize_response never visits
  // an Ack.
  void operator()(const response::Ack&) {}
  void operator()(const response::Error& r) { write_json(w_, r.error); }

  // The order of the calls is the order of the members in the line. member_if leaves out an empty
  // optional instead of writing null.
  void operator()(const response::ChatStarted& r) {
    w_.begin_object();
    w_.member("chat_session_id", r.chat_session_id);
    w_.member("local_thread_id", r.local_thread_id);
    w_.member_if("local_session_id", r.local_session_id);
    w_.member("started_at", r.started_at);
    w_.end_object();
  }
  void operator()(const response::ChatMessageStarted& r) {
    w_.begin_object();
    w_.member("chat_session_id", r.chat_session_id);
    w_.member("message_id", r.message_id);
    w_.member_if("turn_id", r.turn_id);
    w_.member("started_at", r.started_at);
    w_.end_object();
  }
  // payload is written even when it is null, because the reader requires the member.
  void operator()(const response::ChatEvent& r) {
    w_.begin_object();
    w_.member("chat_session_id", r.chat_session_id);
    w_.member("bridge_seq", r.bridge_seq);
    w_.member("kind", r.kind);
    w_.member("payload", r.payload);
    w_.end_object();
  }
  void operator()(const response::ChatApprovalRequest& r) {
    w_.begin_object();
    w_.member("chat_session_id", r.chat_session_id);
    w_.member("local_approval_id", r.local_approval_id);
    w_.member("kind", r.kind);
    w_.member("payload", r.payload);
    w_.member_if("reason", r.reason);
    w_.member_if("expires_at", r.expires_at);
    w_.end_object();
  }
  void operator()(const response::ChatMessageCompleted& r) {
    w_.begin_object();
    w_.member("chat_session_id", r.chat_session_id);
    w_.member("message_id", r.message_id);
    w_.member_if("turn_id", r.turn_id);
    w_.member_if("assistant_message", r.assistant_message);
    w_.member("status", r.status);
    w_.member("completed_at", r.completed_at);
    w_.end_object();
  }
  void operator()(const response::ChatFailed& r) {
    w_.begin_object();
    w_.member("chat_session_id", r.chat_session_id);
    w_.member("code", r.code);
    w_.member_if("detail", r.detail);
    w_.member("failed_at", r.failed_at);
    w_.end_object();
  }
  void operator()(const response::ChatClosed& r) {
    w_.begin_object();
    w_.member("chat_session_id", r.chat_session_id);
    w_.member("closed_at", r.closed_at);
    w_.end_object();
  }

 private:
  void snapshot(const StatusSnapshot& s) { write_status_snapshot(w_, s, revision_); }

  // Held by reference, so the Writer must outlive this object; the visit below uses a temporary.
  Writer& w_;
  Revision revision_;
};

}  // namespace

std::string_view result_name(const Response& response) {
  // Relies on the table and the variant sharing one order: an Ack has index 6 and gives "ack".
  return kResponseResultNames[response.index()];
}

std::string serialize_response(const Response& response, Revision revision) {
  std::string out;
  // Spares short replies repeated growth; longer ones still fit, as the string grows when needed.
  out.reserve(128);
  Writer w(out);
  w.begin_object();
  w.member("result", result_name(response));
  // An ack skips the key along with the value, since a key with nothing after it would not be
  // valid JSON.
  if (!std::holds_alternative<response::Ack>(response)) {
    w.key("data");
    std::visit(DataWriter(w, revision), response);
  }
  w.end_object();
  return out;
}

}  // namespace korvel::ipc
