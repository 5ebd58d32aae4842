/*
 * Turns HTTP replies into ApiError values and prints them for a command. api_error_text derives
 * the kind from the status and the message from both; eprint_line renders the error as JSON,
 * writes it to standard error and hands back the exit status.
 */
#include "cloud/api_error.h"

#include <fmt/format.h>

#include <cstdio>

#include "platform/http/reason_phrase.h"
#include "util/json/writer.h"

namespace korvel::cloud {

std::string_view api_error_kind_label(ApiErrorKind kind) {
  switch (kind) {
    case ApiErrorKind::RequestFailed:
      return "request failed";
    case ApiErrorKind::InvalidRequest:
      return "invalid request";
    case ApiErrorKind::AuthFailed:
      return "auth failed";
    case ApiErrorKind::NotFound:
      return "not found";
    case ApiErrorKind::ServerError:
      return "server error";
    case ApiErrorKind::Throttled:
      return "throttled";
  }
  // Reached only when kind holds a number outside the enumerators, for example through a cast; the
  // switch returns for each named one.
  return "request failed";
}

namespace {

ApiErrorKind kind_of_status(std::uint16_t status) {
  switch (status) {
    case 400:
    case 409:
    case 422:
      return ApiErrorKind::InvalidRequest;
    case 401:
    case 403:
      return ApiErrorKind::AuthFailed;
    case 404:
      return ApiErrorKind::NotFound;
    case 429:
      return ApiErrorKind::Throttled;
    default:
      break;
  }
  // For example, 503 gives ServerError, while 302 or 418 falls through to RequestFailed.
  if (status >= 500 && status <= 599) return ApiErrorKind::ServerError;
  return ApiErrorKind::RequestFailed;
}

}  // namespace

ApiError api_error_text(std::uint16_t status, std::string_view body) {
  const ApiErrorKind kind = kind_of_status(status);
  return ApiError{
      .message =
          fmt::format("HTTP {}: {}", http::status_line_text(status), api_error_kind_label(kind)),
      .detail = std::string(body),
      .kind = kind,
  };
}

std::string api_error_json_line(const ApiError& error) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // Tests presence, not length: an empty body still yields an empty detail member. It goes before
  // error to keep the names ascending.
  if (error.detail) {
    w.key("detail");
    w.string(*error.detail);
  }
  w.key("error");
  w.string(error.message);
  w.end_object();
  return out;
}

int eprint_line(const ApiError& error) {
  // Standard error is often a terminal: the cloud's body in the detail must not
  // drive it.
  std::string line = json::terminal_safe_json(api_error_json_line(error));
  // Added after the escaping step, so it stays a real line end.
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return error.exit_status();
}

}  // namespace korvel::cloud
