// The error reply's payload, and the two codes the daemon answers with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json/decoder.h"
#include "util/json/writer.h"

namespace korvel::ipc {

// A request line that does not read as a request.
inline constexpr std::int64_t kInvalidRequestCode = 400;
// A request that was read and whose handling failed.
inline constexpr std::int64_t kHandlerFailureCode = 500;

// Both members required, in either order, or the array [code, message].
struct RpcError {
  std::int64_t code = 0;
  std::string message{};
  bool operator==(const RpcError&) const = default;
};

// 400 with "invalid request: " and the request reader's description.
RpcError invalid_request_error(std::string_view reader_description);
// 500 with the failure's outermost message only, without its causes.
RpcError handler_failure_error(const Error& failure);

Status decode_json(json::Decoder& d, RpcError& out);
void write_json(json::Writer& w, const RpcError& v);

}  // namespace korvel::ipc
