/*
 * Announces a runner to the cloud with one POST and withdraws it with one DELETE, each authorized
 * by a bearer token obtained first. A successful open leaves the session id in the transport's
 * shared state, and the close reads it back from there to build its path. The state's lock is held
 * only while that record is read or written and not across the HTTP exchange, so other coroutines
 * of the transport are not held up by a slow reply.
 */
#include "cloud/session_open.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cloud/access_token.h"
#include "cloud/http_client.h"
#include "util/text.h"

namespace korvel::cloud {

std::string session_open_body(const RunnerHello& hello) {
  nlohmann::ordered_json body;
  body["version"] = hello.version;
  body["os"] = hello.os;
  body["arch"] = hello.arch;
  body["status"] = std::string(wire_name(hello.status));
  // An absent run or project is sent as an explicit null, so the key is present in each body.
  body["in_flight_run"] =
      hello.in_flight_run ? nlohmann::ordered_json(hello.in_flight_run->to_string()) : nullptr;
  body["project_slug"] = hello.project_slug ? nlohmann::ordered_json(*hello.project_slug) : nullptr;
  body["host_label"] = hello.host_label;
  body["working_dir"] = hello.working_dir;
  nlohmann::ordered_json versions = nlohmann::ordered_json::object();
  versions[hello.agent_kind] = hello.agent_version;
  body["agent_versions"] = std::move(versions);
  // With the replace handler, bytes that are not valid UTF-8, say in a host label or a folder
  // name, become U+FFFD; the default handler would throw here.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

boost::asio::awaitable<TransportResult<OpenSessionResponse>> open_runner_session(
    std::shared_ptr<RunnerTransport> t, RunnerHello hello) {
  auto token = co_await bearer_token(t);
  if (!token) co_return std::move(token).error();

  http::Request req("POST", runner_base_url(*t) + "/sessions/");
  req.header("Authorization", bearer_header(token->token));
  req.header("X-Runner-Id", t->runner_id.to_string());
  req.header("X-Runner-Protocol-Version", std::to_string(kProtocolVersion));
  req.header("Content-Type", "application/json");
  req.with_body(session_open_body(hello));
  auto sent = co_await send_credentialed(t->cloud, std::move(req), "session");
  if (!sent) co_return std::move(sent).error();
  const http::Response& reply = *sent;

  if (!reply.head.is_success()) {
    // Tested before the general refusal path, so that a 409 keeps its own error kind with the
    // reply's text as the reason.
    if (reply.status() == 409) {
      co_return TransportError::session_evicted(
          std::string(util::first_chars(read_response_text(reply), 256)));
    }
    co_return co_await refused_reply_error(t, reply, token->token);
  }
  // A success status with an undecodable body returns before the state is touched: the caller sees
  // a protocol error and the earlier current_session, if there was one, stays.
  auto decoded = decode_json_reply<OpenSessionResponse>(reply.body);
  if (!decoded) {
    co_return TransportError::protocol(fmt::format("session body: {}", decoded.error().full()));
  }
  OpenSessionResponse open = std::move(decoded).value();
  {
    auto g = co_await t->state.lock();
    // A welcome without a server time falls back to the transport's wall clock.
    g->current_session =
        CurrentSession{open.session_id, open.welcome.server_time.value_or(t->wall->now())};
  }
  t->queued_endpoint_missing.store(false);
  co_return open;
}

boost::asio::awaitable<void> close_runner_session(std::shared_ptr<RunnerTransport> t) {
  util::Uuid session_id;
  {
    auto g = co_await t->state.lock();
    if (!g->current_session) co_return;
    // The id is copied out so that the lock can be dropped before the token and the request are
    // awaited.
    session_id = g->current_session->session_id;
  }
  auto token = co_await bearer_token(t);
  if (!token) co_return;

  http::Request req("DELETE", runner_base_url(*t) + "/sessions/" + uuid_segment(session_id) + "/");
  req.header("Authorization", bearer_header(token->token));
  req.header("X-Runner-Id", t->runner_id.to_string());
  auto ignored = co_await send_credentialed(t->cloud, std::move(req));
  (void)ignored;

  auto g = co_await t->state.lock();
  g->current_session.reset();
}

}  // namespace korvel::cloud
