// deserialize_response: the clients' reading of one reply line.
#include <span>
#include <string>

#include "ipc/pipe_options.h"
#include "ipc/response.h"
#include "util/json/decoder.h"
#include "util/json/dom.h"
#include "util/json/util_types.h"

namespace korvel::ipc {

namespace {

using json::Decoder;
using json::Fields;

// Turns one reply line into a Response. The reply's name is looked up in the revision's list, and
// its position there picks the decoder for the data: decode_data hands on to into, snapshot or
// chat_record, which fill a fresh value and move it into the caller's Response once decoding has
// succeeded. These positions are also the variant's indexes, so the name tables, the variant and
// the switch must keep one order. deserialize_response drives the steps and ends by checking that
// nothing follows the reply.
constexpr std::string_view kExpecting = "adjacently tagged enum Response";
// Position of "ack" in kResponseResultNames, counted from "status" at 0; it must move with that
// table.
constexpr std::size_t kAck = 6;

std::span<const std::string_view> known_results(Revision revision) {
  // Both revisions take a prefix of the same table, so an index means the same reply in either.
  // The daemon's nine end at "status_delta", which makes "chat_started", at position 9, unknown
  // there.
  std::size_t n =
      revision == Revision::kDaemon ? kDaemonResponseResults : kResponseResultNames.size();
  return {kResponseResultNames.data(), n};
}

// The data of a chat reply: an object of the listed members.
template <typename T>
Status chat_record(Decoder& d, std::size_t index, Response& out, void (*fields)(Fields&, T&)) {
  T value;
  // Index 9 gives the fault text "struct variant Response::ChatStarted". With positional off, data
  // written as an array is refused.
  TRY(d.record(
      "struct variant Response::" + std::string(kResponseEnumeratorNames[index]),
      [&](Fields& f) { fields(f, value); }, json::RecordOptions{.positional = false}));
  out = std::move(value);
  return {};
}

// A null local_session_id reads like an absent one: both leave the optional empty.
void chat_started(Fields& f, response::ChatStarted& r) {
  f.required("chat_session_id", r.chat_session_id);
  f.required("local_thread_id", r.local_thread_id);
  f.optional("local_session_id", r.local_session_id);
  f.required("started_at", r.started_at);
}
void chat_message_started(Fields& f, response::ChatMessageStarted& r) {
  f.required("chat_session_id", r.chat_session_id);
  f.required("message_id", r.message_id);
  f.optional("turn_id", r.turn_id);
  f.required("started_at", r.started_at);
}
// bridge_seq takes the full u64 range; -1 and 1.5 are faults.
void chat_event(Fields& f, response::ChatEvent& r) {
  f.required("chat_session_id", r.chat_session_id);
  f.required("bridge_seq", r.bridge_seq);
  f.required("kind", r.kind);
  f.required("payload", r.payload);
}
void chat_approval_request(Fields& f, response::ChatApprovalRequest& r) {
  f.required("chat_session_id", r.chat_session_id);
  f.required("local_approval_id", r.local_approval_id);
  f.required("kind", r.kind);
  f.required("payload", r.payload);
  f.optional("reason", r.reason);
  f.optional("expires_at", r.expires_at);
}
void chat_message_completed(Fields& f, response::ChatMessageCompleted& r) {
  f.required("chat_session_id", r.chat_session_id);
  f.required("message_id", r.message_id);
  f.optional("turn_id", r.turn_id);
  f.optional("assistant_message", r.assistant_message);
  f.required("status", r.status);
  f.required("completed_at", r.completed_at);
}
void chat_failed(Fields& f, response::ChatFailed& r) {
  f.required("chat_session_id", r.chat_session_id);
  f.required("code", r.code);
  f.optional("detail", r.detail);
  f.required("failed_at", r.failed_at);
}
void chat_closed(Fields& f, response::ChatClosed& r) {
  f.required("chat_session_id", r.chat_session_id);
  f.required("closed_at", r.closed_at);
}

// Decodes the payload straight into a fresh alternative.
template <typename T, typename Member>
Status into(Decoder& d, Response& out, Member T::*member) {
  T value;
  TRY(decode_json(d, value.*member));
  out = std::move(value);
  return {};
}

// Shared by Status and StatusDelta. The revision goes along because the desktop's snapshot has no
// pools.
template <typename T>
Status snapshot(Decoder& d, Response& out, Revision revision) {
  T value;
  TRY(decode_status_snapshot(d, value.snapshot, revision));
  out = std::move(value);
  return {};
}

Status decode_data(Decoder& d, std::size_t index, Response& out, Revision revision) {
  switch (index) {
    case 0:
      return snapshot<response::Status>(d, out, revision);
    case 1:
      return into(d, out, &response::Config::config);
    case 2:
      return into(d, out, &response::Runs::runs);
    case 3: {
      response::Run run;
      // Like the chat replies, a run is refused as an array, while an error's data may be one.
      TRY(d.record(
          "struct variant Response::Run", [&](Fields& f) { run_detail_fields(f, run.detail); },
          json::RecordOptions{.positional = false}));
      out = std::move(run);
      return {};
    }
    case 4:
      return into(d, out, &response::Approvals::approvals);
    case 5:
      return into(d, out, &response::Doctor::report);
    case kAck: {
      TRY(d.unit_payload("unit variant Response::Ack"));
      out = response::Ack{};
      return {};
    }
    case 7:
      return into(d, out, &response::Error::error);
    case 8:
      return snapshot<response::StatusDelta>(d, out, revision);
    case 9:
      return chat_record(d, index, out, chat_started);
    case 10:
      return chat_record(d, index, out, chat_message_started);
    case 11:
      return chat_record(d, index, out, chat_event);
    case 12:
      return chat_record(d, index, out, chat_approval_request);
    case 13:
      return chat_record(d, index, out, chat_message_completed);
    case 14:
      return chat_record(d, index, out, chat_failed);
    // Only index 15 gets here, since the index comes from a list of at most sixteen names.
    default:
      return chat_record(d, index, out, chat_closed);
  }
}

}  // namespace

Result<Response> deserialize_response(std::string_view line, Revision revision) {
  const json::AdjacentTag tag{"result", "data", kExpecting, known_results(revision)};
  // The desktop's reading words a null it found as "null"; the daemon's own
  // keeps the pipe's wording.
  Decoder d(line, revision == Revision::kDesktop ? json::DecodeOptions{} : kPipeDecodeOptions);
  // Starts as an empty Status, the variant's first alternative, until the callback puts the
  // decoded reply in.
  Response out;
  TRY(d.adjacently_tagged(tag, [&](std::size_t index, Decoder* data) -> Status {
    // data is null when the line has no "data" member, which only "ack" allows:
    // {"result":"status"} falls through to the fault below.
    if (data != nullptr) return decode_data(*data, index, out, revision);
    if (index != kAck) return Err(json::missing_field("data"));
    out = response::Ack{};
    return {};
  }));
  // Has to follow the reading of the reply: it turns down {"result":"ack"}x at column 17 but lets
  // a trailing space pass.
  TRY(d.finish());
  return out;
}

}  // namespace korvel::ipc
