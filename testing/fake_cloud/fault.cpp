/*
 * Builds the fault descriptions the fake cloud acts on, and maps endpoints and authentication
 * codes to their fixed text. The factories layer on each other: the Retry-After ones end in
 * retry_after_raw, which starts from rate_limited or server_error, and those in turn go through
 * respond. The rvalue-qualified modifiers then adjust one field and pass the object on, so a fault
 * reads as one chained expression. Nothing is sent or delayed here; a Fault is plain data.
 */
#include "testing/fake_cloud/fault.h"

#include <date/date.h>

#include <nlohmann/json.hpp>

namespace korvel::testing {

std::string_view endpoint_name(Endpoint e) {
  switch (e) {
    case Endpoint::RunnerSessionOpen:
      return "runner_session_open";
    case Endpoint::RunnerPoll:
      return "runner_poll";
    case Endpoint::RunnerSessionClose:
      return "runner_session_close";
    case Endpoint::RunnerRefresh:
      return "runner_refresh";
    case Endpoint::RunAction:
      return "run_action";
    case Endpoint::RunEvents:
      return "run_events";
    case Endpoint::RunQueued:
      return "run_queued";
    case Endpoint::ChatSessionAction:
      return "chat_session_action";
    case Endpoint::ChatMessageAction:
      return "chat_message_action";
    case Endpoint::Enroll:
      return "enroll";
    case Endpoint::RunnerCreate:
      return "runner_create";
    case Endpoint::RunnerDelete:
      return "runner_delete";
    case Endpoint::MachineSessionOpen:
      return "machine_session_open";
    case Endpoint::MachinePoll:
      return "machine_poll";
    case Endpoint::MachineSessionClose:
      return "machine_session_close";
    case Endpoint::MachineCommandResult:
      return "machine_command_result";
    case Endpoint::Health:
      return "health";
    case Endpoint::Release:
      return "release";
    case Endpoint::ReleaseDownload:
      return "release_download";
    case Endpoint::DeviceStart:
      return "device_start";
    case Endpoint::DeviceToken:
      return "device_token";
    case Endpoint::AuthWorkspaces:
      return "auth_workspaces";
    case Endpoint::MachineTokenExchange:
      return "machine_token_exchange";
    case Endpoint::AuthRevoke:
      return "auth_revoke";
    case Endpoint::UsersMe:
      return "users_me";
    case Endpoint::Rest:
      return "rest";
    case Endpoint::Web:
      return "web";
    case Endpoint::Unknown:
      return "unknown";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when a new Endpoint has no name yet.
  return "unknown";
}

std::string_view auth_code_text(AuthCode code) {
  switch (code) {
    case AuthCode::AccessTokenExpired:
      return "access_token_expired";
    case AuthCode::RefreshTokenReplayed:
      return "refresh_token_replayed";
    case AuthCode::MembershipRevoked:
      return "membership_revoked";
    case AuthCode::MachineTokenRevoked:
      return "machine_token_revoked";
    case AuthCode::DevMachineRevoked:
      return "dev_machine_revoked";
    case AuthCode::RunnerRevoked:
      return "runner_revoked";
    case AuthCode::RunnerIdMismatch:
      return "runner_id_mismatch";
    case AuthCode::InvalidRefreshToken:
      return "invalid_refresh_token";
  }
  // The views returned above point at string literals, so a caller may keep them for as long as it
  // likes.
  return "";
}

// Leaves content_type at application/json, so a factory whose body is plain text has to change it
// afterwards, as evicted does.
Fault Fault::respond(int status, std::string body) {
  Fault f;
  f.kind = Kind::Respond;
  f.status = status;
  f.body = std::move(body);
  return f;
}

Fault Fault::server_error(int status) {
  // The default json object sorts its keys, so the body reads {"detail":"injected server
  // error","error":"internal"}. The status is taken as given, with no check that it is a 5xx.
  return respond(status,
                 nlohmann::json{{"error", "internal"}, {"detail", "injected server error"}}.dump());
}

Fault Fault::rate_limited() { return respond(429, R"({"error":"rate_limited"})"); }

Fault Fault::retry_after_seconds(int status, std::uint64_t seconds) {
  return retry_after_raw(status, std::to_string(seconds));
}

Fault Fault::retry_after_date(int status, std::chrono::system_clock::time_point when) {
  // Cut to whole seconds first, because %S prints decimals for a finer time point: 12:00:00.750
  // must go out as 12:00:00.
  auto secs = std::chrono::floor<std::chrono::seconds>(when);
  return retry_after_raw(status, date::format("%a, %d %b %Y %H:%M:%S GMT", secs));
}

Fault Fault::retry_after_raw(int status, std::string value) {
  // Only 429 gets the rate-limit body; every other status gets the internal-error one. So
  // retry_after_seconds(503, 5) answers 503 with "Retry-After: 5" and the server error body.
  Fault f = status == 429 ? rate_limited() : server_error(status);
  f.headers.emplace_back("Retry-After", std::move(value));
  return f;
}

Fault Fault::auth(AuthCode code) {
  int status = code == AuthCode::RunnerIdMismatch ? 403 : 401;
  return respond(status, nlohmann::json{{"error", std::string(auth_code_text(code))}}.dump());
}

Fault Fault::evicted(std::string reason) {
  Fault f = respond(409, std::move(reason));
  f.content_type = "text/plain";
  return f;
}

Fault Fault::delay_by(std::chrono::milliseconds d) {
  Fault f;
  // Has to be set, since a default Fault is a Respond with status 500 and would replace the real
  // reply.
  f.kind = Kind::Pass;
  f.delay = d;
  return f;
}

Fault Fault::drop() {
  Fault f;
  f.kind = Kind::Drop;
  return f;
}

Fault Fault::malformed_body(int status, std::string text) {
  return respond(status, std::move(text));
}

Fault Fault::truncate_body(std::size_t keep) {
  Fault f;
  f.kind = Kind::TruncateBody;
  // The bytes to cut come from the real handler's reply, so the handler has to run first.
  f.after_handling = true;
  f.truncate_at = keep;
  return f;
}

// Callable only on a temporary or a moved-from name, as in Fault::drop().with_delay(d). The result
// is moved out by value, so it does not depend on the temporary living on.
Fault Fault::with_delay(std::chrono::milliseconds d) && {
  delay = d;
  return std::move(*this);
}

Fault Fault::with_header(std::string name, std::string value) && {
  // Appends without looking for the same name, so adding Retry-After to a fault that has one
  // leaves two entries.
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

Fault Fault::handled_first() && {
  after_handling = true;
  return std::move(*this);
}

Fault Fault::for_action(std::string word) && {
  action = std::move(word);
  return std::move(*this);
}

}  // namespace korvel::testing
