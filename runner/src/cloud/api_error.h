// The one error type of the command-line REST client, and how a command
// reports it: a one-line JSON object on standard error and the kind's number
// as exit status.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "util/value_or.h"

namespace korvel::cloud {

// Numbered as the exit statuses of the commands that report them.
enum class ApiErrorKind : std::uint8_t {
  RequestFailed = 1,   // no response, an unreadable body, an unlisted HTTP status
  InvalidRequest = 2,  // HTTP 400, 409, 422; the "not configured" errors
  AuthFailed = 3,      // HTTP 401, 403
  NotFound = 4,        // HTTP 404
  ServerError = 5,     // HTTP 500-599; a success reply whose body is not JSON
  Throttled = 6,       // HTTP 429
};

// "request failed", "invalid request", "auth failed", "not found",
// "server error", "throttled".
std::string_view api_error_kind_label(ApiErrorKind kind);

struct ApiError {
  std::string message;                // one line; printed as "error"
  std::optional<std::string> detail;  // in practice the response body; printed as "detail"
  ApiErrorKind kind = ApiErrorKind::RequestFailed;

  int exit_status() const { return static_cast<int>(kind); }
  bool operator==(const ApiError&) const = default;
};

// The error for a reply whose status is outside 200-299: the kind by status
// (400/409/422 InvalidRequest, 401/403 AuthFailed, 404 NotFound, 429 Throttled,
// 500-599 ServerError, anything else RequestFailed), the message
// "HTTP {status} {reason phrase}: {label}" ("<unknown status code>" for a code
// without a phrase) and the whole body as detail.
ApiError api_error_text(std::uint16_t status, std::string_view body);

// The compact JSON object a command prints: {"detail":…,"error":…}, members in
// ascending order of name, "detail" only when present. Invalid UTF-8 is
// written as U+FFFD.
std::string api_error_json_line(const ApiError& error);

// Writes api_error_json_line and a line feed to standard error and returns the
// kind's number, the exit status of the command.
int eprint_line(const ApiError& error);

// A value or an ApiError.
template <typename T>
using ApiResult = util::ValueOr<T, ApiError>;

}  // namespace korvel::cloud
