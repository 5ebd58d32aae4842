// The error vocabulary of every cloud call: eighteen kinds, each with a fixed
// one-line text, the classification of a failed HTTP reply, and the way back
// from a text to its kind.
//
// The text of a kind is how an error travels between tasks (the single-flight
// token refresh hands one text to every waiter), so the eight authentication
// texts ("auth: <code>") and parse_auth_error_text must agree exactly.
#pragma once

#include <fmt/format.h>

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "util/error.h"
#include "util/value_or.h"

namespace korvel::cloud {

class TransportError {
 public:
  enum class Kind : std::uint8_t {
    Network,               // "network: {text}"
    Timeout,               // "timeout: {text}"
    Connect,               // "connect: {text}"
    AccessTokenExpired,    // "auth: access_token_expired"
    RefreshTokenReplayed,  // "auth: refresh_token_replayed"
    MembershipRevoked,     // "auth: membership_revoked"
    MachineTokenRevoked,   // "auth: machine_token_revoked"
    DevMachineRevoked,     // "auth: dev_machine_revoked"
    RunnerRevoked,         // "auth: runner_revoked"
    RunnerIdMismatch,      // "auth: runner_id_mismatch"
    InvalidRefreshToken,   // "auth: invalid_refresh_token"
    SessionEvicted,        // "session_evicted: {reason}"
    ConcurrentPoll,        // "concurrent_poll"
    RateLimited,           // "rate_limited"
    Server,                // "server: HTTP {status}: {body}"
    Protocol,              // "protocol: {text}"
    Local,                 // "local: {text}"
    LocalTeardown,         // "local teardown: {text}"
  };

  static TransportError network(std::string text) { return {Kind::Network, std::move(text)}; }
  static TransportError timeout(std::string text) { return {Kind::Timeout, std::move(text)}; }
  static TransportError connect(std::string text) { return {Kind::Connect, std::move(text)}; }
  static TransportError session_evicted(std::string reason) {
    return {Kind::SessionEvicted, std::move(reason)};
  }
  static TransportError server(std::uint16_t status, std::string body) {
    TransportError e{Kind::Server, std::move(body)};
    e.status_ = status;
    return e;
  }
  static TransportError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  static TransportError local(std::string text) { return {Kind::Local, std::move(text)}; }
  static TransportError local_teardown(std::string text) {
    return {Kind::LocalTeardown, std::move(text)};
  }
  // A kind without data: the eight authentication kinds, ConcurrentPoll and
  // RateLimited.
  static TransportError of(Kind kind) {
    assert(!has_text(kind));
    return {kind, std::string()};
  }

  Kind kind() const { return kind_; }
  // The kind's text field: the text of Network, Timeout, Connect, Protocol,
  // Local and LocalTeardown, the reason of SessionEvicted, the body of Server;
  // empty for the kinds without data.
  const std::string& text() const { return text_; }
  // The HTTP status of Server; 0 for every other kind.
  std::uint16_t status() const { return status_; }

  // One of the eight kinds AccessTokenExpired..InvalidRefreshToken.
  bool is_auth() const;

  // The kind's one-line text, as in the table above.
  std::string to_string() const;
  // The kind's name followed by its fields: `Network("x")`, `RateLimited`,
  // `SessionEvicted { reason: "x" }`, `Server { status: 500, body: "x" }`.
  std::string debug_string() const;
  // The text as a korvel::Error (for flows that report errors as values).
  Error to_error() const { return Error(to_string()); }

  // Whether `kind` carries a text field.
  static bool has_text(Kind kind);

  bool operator==(const TransportError&) const = default;

 private:
  TransportError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_ = Kind::Network;
  std::string text_;
  std::uint16_t status_ = 0;
};

// "Network", "AccessTokenExpired", … (the kinds' names).
std::string_view kind_name(TransportError::Kind kind);

// The kind of a reply whose status the caller did not accept: 429 is
// RateLimited; 403 naming "runner_id_mismatch" is RunnerIdMismatch; 401 naming
// one of the seven other authentication codes (tested in a fixed order) is that
// kind; everything else is Server with the first 256 characters of the body.
// "Naming" is a case-sensitive substring test on the body.
TransportError classify_http_status(std::uint16_t status, std::string_view body);

// The authentication kind whose text is exactly `text`; any other text becomes
// Network carrying the whole text unchanged.
TransportError parse_auth_error_text(std::string text);

// A value or a TransportError.
template <typename T>
using TransportResult = util::ValueOr<T, TransportError>;

}  // namespace korvel::cloud

// `{}` writes the kind's text (TransportError::to_string).
template <>
struct fmt::formatter<korvel::cloud::TransportError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const korvel::cloud::TransportError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
