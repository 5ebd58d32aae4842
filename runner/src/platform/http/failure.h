// What a request that produced no usable response failed with.
//
// Callers map the kinds onto their own error types: the cloud transport turns
// Timeout, Connect and everything else into its three request-failure kinds, the
// command-line REST client reports all of them as "request failed".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/http_namespace.h"
#include "util/error.h"
#include "util/value_or.h"

namespace korvel::platform::http {

enum class FailureKind {
  Timeout,         // a time-out ran out (whole exchange, connect, or idle)
  Connect,         // the connection could not be established (DNS, TCP, TLS, proxy)
  Network,         // the connection broke, a protocol error, a bad redirect
  BodyTooLarge,    // the response body is larger than the request's cap
  InvalidRequest,  // refused before sending: bad URL, method or header
  Cancelled,       // the caller cancelled the wait
};

std::string_view failure_kind_name(FailureKind kind);

struct Failure {
  FailureKind kind = FailureKind::Network;
  // The client's own one-line description, e.g. "Failed to connect to 127.0.0.1
  // port 9 after 0 ms: Couldn't connect to server".
  std::string message;
  // The status of the response whose head had arrived when the transfer
  // failed (its body was cut off, timed out or was too large); 0 when the
  // failure came before any head. A caller that reads a successful reply's
  // body can so tell a body that did not arrive from a request that got no
  // answer.
  std::uint16_t head_status = 0;

  bool is_timeout() const { return kind == FailureKind::Timeout; }
  Error to_error() const { return Error(message); }
  // Lets TRY() pass a failure up through a function returning korvel::Result.
  operator Error() const { return to_error(); }
  bool operator==(const Failure&) const = default;
};

// A value or a Failure; the HTTP layer's counterpart of korvel::Result. On top
// of util::ValueOr it has a default (a failure) and reads its failure as a
// korvel::Error through error(), so that TRY() passes it up unchanged.
template <typename T>
class [[nodiscard]] HttpResult : public util::ValueOr<T, Failure> {
  using Base = util::ValueOr<T, Failure>;

 public:
  using Base::Base;
  // Only for machinery that needs a default (co_spawn's result slot): a failure.
  HttpResult() : Base(Failure{FailureKind::Network, "no result"}) {}

  const Failure& failure() const& { return Base::error(); }
  Failure&& failure() && { return static_cast<Base&&>(*this).error(); }
  // For TRY(): the failure as a korvel::Error.
  Error error() const { return failure().to_error(); }
};

}  // namespace korvel::platform::http
