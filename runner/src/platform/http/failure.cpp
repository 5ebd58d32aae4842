/*
 * Turns a failure kind into a fixed phrase; the view points at a string literal, so it never
 * dangles.
 */
#include "platform/http/failure.h"

namespace korvel::platform::http {

std::string_view failure_kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::Timeout:
      return "timeout";
    case FailureKind::Connect:
      return "connect";
    case FailureKind::Network:
      return "network";
    case FailureKind::BodyTooLarge:
      return "body too large";
    case FailureKind::InvalidRequest:
      return "invalid request";
    case FailureKind::Cancelled:
      return "cancelled";
  }
  // Reached only by a value outside the enumerators.
  return "network";
}

}  // namespace korvel::platform::http
