// What a request that produced no usable response failed with.
//
// Callers map the kinds onto their own error types: the cloud transport turns
// Timeout, Connect and everything else into its three request-failure kinds, the
// command-line REST client reports all of them as "request failed".
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include "platform/http/http_namespace.h"
#include <variant>

#include "util/error.h"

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

  bool is_timeout() const { return kind == FailureKind::Timeout; }
  Error to_error() const { return Error(message); }
  // Lets TRY() pass a failure up through a function returning korvel::Result.
  operator Error() const { return to_error(); }
  bool operator==(const Failure&) const = default;
};

// A value or a Failure; the HTTP layer's counterpart of korvel::Result.
template <typename T>
class [[nodiscard]] HttpResult {
 public:
  // Only for machinery that needs a default (co_spawn's result slot): a failure.
  HttpResult() : v_(std::in_place_index<1>, Failure{FailureKind::Network, "no result"}) {}
  HttpResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  HttpResult(Failure f) : v_(std::in_place_index<1>, std::move(f)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Failure& failure() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  Failure&& failure() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }
  // For TRY(): the failure as a korvel::Error.
  Error error() const { return failure().to_error(); }

 private:
  std::variant<T, Failure> v_;
};

}  // namespace korvel::platform::http
