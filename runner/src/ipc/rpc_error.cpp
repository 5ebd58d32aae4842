/*
 * Builds the pipe's error payloads and moves them to and from JSON: each builder pairs a fixed
 * code with a message text, and reader and writer both put the code before the message.
 */
#include "ipc/rpc_error.h"

namespace korvel::ipc {

RpcError invalid_request_error(std::string_view reader_description) {
  return RpcError{kInvalidRequestCode, "invalid request: " + std::string(reader_description)};
}

RpcError handler_failure_error(const Error& failure) {
  return RpcError{kHandlerFailureCode, failure.message()};
}

Status decode_json(json::Decoder& d, RpcError& out) {
  return d.record("struct RpcError", [&](json::Fields& f) {
    f.required("code", out.code);
    f.required("message", out.message);
  });
}

void write_json(json::Writer& w, const RpcError& v) {
  w.begin_object();
  w.member("code", v.code);
  w.member("message", v.message);
  w.end_object();
}

}  // namespace korvel::ipc
