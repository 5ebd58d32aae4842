// Faults the fake cloud can be told to answer with, and the endpoints they apply to.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::testing {

// Every route the fake cloud serves, as fault injection and the request log name them.
enum class Endpoint {
  RunnerSessionOpen,     // POST /api/v1/runner/runners/{id}/sessions/
  RunnerPoll,            // POST /api/v1/runner/runners/{id}/sessions/{sid}/poll
  RunnerSessionClose,    // DELETE /api/v1/runner/runners/{id}/sessions/{sid}/
  RunnerRefresh,         // POST /api/v1/runner/runners/{id}/refresh/
  RunAction,             // POST /api/v1/runner/runs/{run}/{action}/
  RunEvents,             // POST /api/v1/runner/runs/{run}/events/
  RunQueued,             // POST /api/v1/runner/runs/{run}/queued/
  ChatSessionAction,     // POST /api/v1/runner/chat/sessions/{cs}/{action}/
  ChatMessageAction,     // POST /api/v1/runner/chat/sessions/{cs}/messages/{m}/{action}/
  Enroll,                // POST /api/v1/runner/runners/enroll/
  RunnerCreate,          // POST /api/v1/runner/runners/
  RunnerDelete,          // DELETE /api/v1/runners/{id}/?purge_local=
  MachineSessionOpen,    // POST /api/v1/runner/dev-machines/{dm}/sessions/
  MachinePoll,           // POST /api/v1/runner/dev-machines/{dm}/sessions/{sid}/poll
  MachineSessionClose,   // DELETE /api/v1/runner/dev-machines/{dm}/sessions/{sid}/
  MachineCommandResult,  // POST /api/v1/runner/dev-machines/{dm}/commands/{req}/result/
  Health,                // GET /api/v1/runner/health/
  Release,               // GET /api/v1/runner/releases/latest/
  ReleaseDownload,       // GET /api/v1/runner/releases/{version}/download/
  DeviceStart,           // POST /api/v1/auth/device/start/
  DeviceToken,           // POST /api/v1/auth/device/token/
  AuthWorkspaces,        // GET /api/v1/auth/workspaces/
  MachineTokenExchange,  // POST /api/v1/auth/machine-token/
  AuthRevoke,            // POST /api/v1/auth/revoke/
  UsersMe,               // GET /api/v1/users/me/
  Rest,                  // the user API below /api/v1/workspaces/
  Web,                   // the web client's endpoints the desktop's page uses (web_routes.cpp)
  Unknown,               // anything else (answered 404)
};

std::string_view endpoint_name(Endpoint e);

// The authentication codes the cloud names in 401 (and, for the id mismatch, 403) bodies.
enum class AuthCode {
  AccessTokenExpired,
  RefreshTokenReplayed,
  MembershipRevoked,
  MachineTokenRevoked,
  DevMachineRevoked,
  RunnerRevoked,
  RunnerIdMismatch,
  InvalidRefreshToken,
};

// "access_token_expired" and so on: the code as it appears in the reply body.
std::string_view auth_code_text(AuthCode code);

// One injected fault. Build with the factories; `delay` and `after_handling` combine with any.
struct Fault {
  enum class Kind {
    Respond,  // answer with `status`, `headers` and `body` instead of the real reply
    Pass,     // answer normally (after `delay`)
    Drop,     // close the connection without any response
    // Run the real handler, then send its reply's status, headers and the
    // Content-Length of the whole body, but only `truncate_at` bytes of that
    // body before closing the connection: a reply cut off mid-body.
    TruncateBody,
  };

  Kind kind = Kind::Respond;
  int status = 500;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Waited before anything else happens; a held long poll waits this on top of its hold.
  std::chrono::milliseconds delay{0};
  // Run the real handler first (its state changes happen), then replace or drop its reply:
  // a reply lost after the cloud acted on the request.
  bool after_handling = false;
  // TruncateBody: body bytes sent before the cut (at most the body's size less one).
  std::size_t truncate_at = 0;
  // When set, only requests whose action word (the path's last word, as
  // "events" or "complete") is this one get the fault; the others pass by it.
  std::string action;

  static Fault respond(int status, std::string body = R"({"error":"injected fault"})");
  // 500 (or another 5xx) with a short JSON body.
  static Fault server_error(int status = 500);
  // 429 without Retry-After.
  static Fault rate_limited();
  // `status` with "Retry-After: <seconds>".
  static Fault retry_after_seconds(int status, std::uint64_t seconds);
  // `status` with "Retry-After" holding an HTTP date (IMF-fixdate, GMT).
  static Fault retry_after_date(int status, std::chrono::system_clock::time_point when);
  // `status` with "Retry-After" holding exactly `value` (for malformed headers).
  static Fault retry_after_raw(int status, std::string value);
  // 401 whose body names the code; 403 for RunnerIdMismatch.
  static Fault auth(AuthCode code);
  // 409 with the reason as the whole body text.
  static Fault evicted(std::string reason = "session replaced by a newer session");
  // Answer normally after `d`.
  static Fault delay_by(std::chrono::milliseconds d);
  // Close the connection after reading the request, sending nothing back.
  static Fault drop();
  // A success status whose body is not the JSON the caller expects.
  static Fault malformed_body(int status = 200, std::string text = R"({"session_id": )");
  // The real reply, cut off after `keep` bytes of its body (the cloud acted on
  // the request).
  static Fault truncate_body(std::size_t keep = 1);

  Fault with_delay(std::chrono::milliseconds d) &&;
  Fault with_header(std::string name, std::string value) &&;
  Fault handled_first() &&;
  Fault for_action(std::string word) &&;
};

}  // namespace korvel::testing
