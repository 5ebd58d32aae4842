/*
 * Turns cloud replies into typed transport errors and those errors into text. One table ties each
 * authentication code to its kind, and it serves three directions: finding a code in a reply body,
 * printing an error, and reading a printed error back. Two other parts depend on the declaration
 * order of TransportError::Kind: the name table is indexed by it, and the authentication check is
 * a range over it.
 */
#include "cloud/transport_error.h"

#include <array>
#include <cstddef>

#include "util/text.h"

namespace korvel::cloud {

namespace {

using Kind = TransportError::Kind;

// Indexed by the numeric value of Kind, so the entries must follow the enum's order; a kind
// inserted in the enum needs its name at the same position here.
constexpr std::array<std::string_view, 18> kKindNames = {"Network",
                                                         "Timeout",
                                                         "Connect",
                                                         "AccessTokenExpired",
                                                         "RefreshTokenReplayed",
                                                         "MembershipRevoked",
                                                         "MachineTokenRevoked",
                                                         "DevMachineRevoked",
                                                         "RunnerRevoked",
                                                         "RunnerIdMismatch",
                                                         "InvalidRefreshToken",
                                                         "SessionEvicted",
                                                         "ConcurrentPoll",
                                                         "RateLimited",
                                                         "Server",
                                                         "Protocol",
                                                         "Local",
                                                         "LocalTeardown"};

// The cloud's authentication codes, each with the kind it names. The order is
// the order a 401 body is tested in (runner_id_mismatch, tested only for 403,
// comes last).
struct AuthCode {
  std::string_view code;
  Kind kind;
};
constexpr std::array<AuthCode, 8> kAuthCodes = {{
    {"access_token_expired", Kind::AccessTokenExpired},
    {"refresh_token_replayed", Kind::RefreshTokenReplayed},
    {"membership_revoked", Kind::MembershipRevoked},
    {"machine_token_revoked", Kind::MachineTokenRevoked},
    {"dev_machine_revoked", Kind::DevMachineRevoked},
    {"runner_revoked", Kind::RunnerRevoked},
    {"invalid_refresh_token", Kind::InvalidRefreshToken},
    {"runner_id_mismatch", Kind::RunnerIdMismatch},
}};

constexpr std::string_view kAuthPrefix = "auth: ";
constexpr std::size_t kServerBodyChars = 256;

// Gives an empty view for a kind without a code. to_string calls it only from its default branch,
// so a new kind outside the table needs a case of its own there, or it would print as a bare
// "auth: ".
std::string_view auth_code(Kind kind) {
  for (const AuthCode& a : kAuthCodes) {
    if (a.kind == kind) return a.code;
  }
  return {};
}

}  // namespace

// Tells which kinds carry free text; debug_string uses it to choose between a name with an
// argument and a bare name.
bool TransportError::has_text(Kind kind) {
  switch (kind) {
    case Kind::Network:
    case Kind::Timeout:
    case Kind::Connect:
    case Kind::SessionEvicted:
    case Kind::Server:
    case Kind::Protocol:
    case Kind::Local:
    case Kind::LocalTeardown:
      return true;
    default:
      return false;
  }
}

bool TransportError::is_auth() const {
  // A range test on the enum's order, from AccessTokenExpired to InvalidRefreshToken. By the name
  // table these are positions 3 to 10, the same eight kinds as in kAuthCodes, RunnerIdMismatch
  // included. A kind placed between them would count as an authentication error.
  return kind_ >= Kind::AccessTokenExpired && kind_ <= Kind::InvalidRefreshToken;
}

std::string TransportError::to_string() const {
  switch (kind_) {
    case Kind::Network:
      return "network: " + text_;
    case Kind::Timeout:
      return "timeout: " + text_;
    case Kind::Connect:
      return "connect: " + text_;
    case Kind::SessionEvicted:
      return "session_evicted: " + text_;
    case Kind::ConcurrentPoll:
      return "concurrent_poll";
    case Kind::RateLimited:
      return "rate_limited";
    case Kind::Server:
      return fmt::format("server: HTTP {}: {}", status_, text_);
    case Kind::Protocol:
      return "protocol: " + text_;
    case Kind::Local:
      return "local: " + text_;
    case Kind::LocalTeardown:
      return "local teardown: " + text_;
    default:
      // Authentication kinds print as prefix plus code, RunnerRevoked as "auth: runner_revoked";
      // parse_auth_error_text reads exactly this form back.
      return std::string(kAuthPrefix) + std::string(auth_code(kind_));
  }
}

std::string TransportError::debug_string() const {
  std::string name(kind_name(kind_));
  switch (kind_) {
    case Kind::SessionEvicted:
      return name + " { reason: " + util::quoted(text_) + " }";
    case Kind::Server:
      // Doubled braces are fmt's escape for literal ones, so the text reads Server { status: 500,
      // body: ... }.
      return fmt::format("{} {{ status: {}, body: {} }}", name, status_, util::quoted(text_));
    default:
      if (has_text(kind_)) return name + "(" + util::quoted(text_) + ")";
      return name;
  }
}

// The index is not checked, so kind must be a declared enumerator.
std::string_view kind_name(TransportError::Kind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

// Codes are searched as substrings, so the body need not be valid JSON. A 401 or 403 without a
// code expected for that status falls through to a Server error that keeps the status and the
// start of the body.
TransportError classify_http_status(std::uint16_t status, std::string_view body) {
  if (status == 429) return TransportError::of(Kind::RateLimited);
  if (status == 403) {
    // The only code recognised on a 403: a body naming runner_revoked gives RunnerRevoked on a 401
    // but a Server error here.
    if (body.find("runner_id_mismatch") != std::string_view::npos) {
      return TransportError::of(Kind::RunnerIdMismatch);
    }
  } else if (status == 401) {
    for (const AuthCode& a : kAuthCodes) {
      if (a.kind == Kind::RunnerIdMismatch) continue;
      // The first match in table order wins: a body that contains both membership_revoked and
      // runner_revoked yields MembershipRevoked.
      if (body.find(a.code) != std::string_view::npos) return TransportError::of(a.kind);
    }
  }
  return TransportError::server(status, std::string(util::first_chars(body, kServerBodyChars)));
}

// Recovers an authentication kind from its display text. The part after the prefix must equal a
// code exactly; other text becomes a Network error carrying it whole, so "rate_limited" would then
// print as "network: rate_limited".
TransportError parse_auth_error_text(std::string text) {
  std::string_view t(text);
  if (t.starts_with(kAuthPrefix)) {
    std::string_view code = t.substr(kAuthPrefix.size());
    for (const AuthCode& a : kAuthCodes) {
      if (a.code == code) return TransportError::of(a.kind);
    }
  }
  // The view t points into text, so text may be moved only here, after the last use of the view.
  return TransportError::network(std::move(text));
}

}  // namespace korvel::cloud
