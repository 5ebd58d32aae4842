// One decoded line of the Codex app server's standard output.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/result.h"

namespace korvel::codex {

// The error object of a JSON-RPC response (not the named-pipe error record).
struct RpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;
  bool operator==(const RpcError&) const = default;
};

struct Response {
  std::uint64_t id = 0;
  std::optional<nlohmann::json> result;
  std::optional<RpcError> error;
  // An "error" that is no readable error object (a code out of range or not
  // an integer, a string, …), as compact JSON: the request still failed.
  std::optional<std::string> unreadable_error = std::nullopt;
  bool operator==(const Response&) const = default;
};

struct Notification {
  std::string method;
  nlohmann::json params;  // null when absent
  bool operator==(const Notification&) const = default;
};

// A line with both an "id" and a text "method": the server asks us
// something. It is never taken as the answer to one of our requests. An id
// that is neither an integer nor text (null, say) cannot be answered in a
// way the server could match (has_usable_id).
struct ServerRequest {
  nlohmann::json id;  // as the server wrote it (number or text)
  std::string method;
  nlohmann::json params;  // null when absent
  bool operator==(const ServerRequest&) const = default;
};

bool has_usable_id(const ServerRequest& req);

using Incoming = std::variant<Response, Notification, ServerRequest>;

inline constexpr std::string_view kNoVariantMatched =
    "data did not match any variant of untagged enum Incoming";

// Decodes one trimmed line. Faults: the JSON reader's texts (with their
// position, "trailing characters" included) or kNoVariantMatched.
Result<Incoming> decode_incoming(std::string_view line);

// Server requests the mapping reads as notifications of the same method (the
// approval requests); every other one is refused with "method not found".
bool is_handled_server_request(std::string_view method);

// A handled request with an id it can be answered by. Any other request is
// refused at once and never offered as an approval.
bool is_answerable_server_request(const ServerRequest& req);

}  // namespace korvel::codex
