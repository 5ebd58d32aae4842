// Runner sessions: open (evicting an older session), long poll with acks and
// redelivery, close, and the rotating refresh.
#include "testing/fake_cloud/auth.h"
#include "testing/fake_cloud/body_check.h"
#include "testing/fake_cloud/handlers.h"

namespace korvel::testing::fake {
namespace {

constexpr const char* kReplacedReason = "session replaced by a newer session";

Reply open_session(Core& core, const Request& req, const Route& route) {
  auto auth = authenticate_runner(core, req, &route.params[0]);
  if (auth.refusal) return *auth.refusal;
  RunnerState& r = *auth.runner;
  if (req.header("X-Runner-Protocol-Version").value_or("") != "4")
    return Reply::error(400, "unsupported_protocol_version", "X-Runner-Protocol-Version must be 4");
  nlohmann::json hello;
  if (auto refusal = json_body_refusal(req, hello)) return *refusal;
  if (auto problem = check_hello(hello)) return Reply::error(400, "invalid_hello", *problem);

  r.last_hello = hello;
  std::string session_id = r.sessions.open(kReplacedReason);
  // Whatever the runner never acknowledged is delivered again in the new
  // session, unless the test withholds it.
  if (r.redeliver_unacked) {
    r.stream.requeue();
  } else {
    r.stream.drop_unacked();
  }
  core.cv.notify_all();

  nlohmann::json welcome{{"server_time", rfc3339(core.now())},
                         {"long_poll_interval_secs", core.opts.long_poll_interval_secs},
                         {"protocol_version", 4}};
  if (core.opts.latest_runner_version)
    welcome["latest_runner_version"] = *core.opts.latest_runner_version;
  if (core.opts.min_runner_version) welcome["min_runner_version"] = *core.opts.min_runner_version;
  nlohmann::json reply{{"session_id", session_id}};
  if (r.next_open) {
    OpenReplyExtras extras = std::move(*r.next_open);
    r.next_open.reset();
    if (extras.welcome) welcome = std::move(*extras.welcome);
    if (!extras.redeliver.is_null()) reply["redeliver"] = std::move(extras.redeliver);
    if (!extras.resume_ack.is_null()) reply["resume_ack"] = std::move(extras.resume_ack);
  }
  reply["welcome"] = std::move(welcome);
  return Reply::json(200, reply);
}

Reply poll(Core& core, Lock& lock, const Request& req, const Route& route) {
  auto auth = authenticate_runner(core, req, &route.params[0], /*deleted_ok=*/true);
  if (auth.refusal) return *auth.refusal;
  RunnerState& r = *auth.runner;  // runners are never erased, so the reference stays good
  const std::string& session_id = route.params[1];
  if (session_id != r.sessions.current)
    return Reply::text(409, r.sessions.not_current_reason(session_id));
  nlohmann::json body;
  if (auto refusal = json_body_refusal(req, body)) return *refusal;
  if (auto problem = check_runner_poll(body)) return Reply::error(400, "invalid_poll", *problem);

  r.last_heartbeat = body["status"];
  for (const auto& id : body["ack"]) {
    r.acked.push_back(id.get<std::string>());
    r.stream.ack(id.get<std::string>());
  }
  if (r.sessions.poll_held) ++r.sessions.overlapping_polls;
  std::uint64_t generation = ++r.sessions.poll_generation;
  r.sessions.poll_held = true;
  core.cv.notify_all();

  auto deadline = std::chrono::steady_clock::now() + core.poll_hold;
  core.wait(lock, deadline, [&] {
    return session_id != r.sessions.current || generation != r.sessions.poll_generation ||
           r.stream.has_pending();
  });
  bool superseded = generation != r.sessions.poll_generation;
  if (!superseded) r.sessions.poll_held = false;
  if (session_id != r.sessions.current)
    return Reply::text(409, r.sessions.not_current_reason(session_id));
  nlohmann::json frames = superseded ? nlohmann::json::array() : r.stream.take_pending();
  return Reply::json(200, {{"messages", std::move(frames)},
                           {"server_time", rfc3339(core.now())},
                           {"long_poll_interval_secs", core.opts.long_poll_interval_secs}});
}

Reply close_session(Core& core, const Request& req, const Route& route) {
  auto auth = authenticate_runner(core, req, &route.params[0], /*deleted_ok=*/true);
  if (auth.refusal) return *auth.refusal;
  if (!auth.runner->sessions.close(route.params[1])) return Reply::error(404, "session_not_found");
  core.cv.notify_all();
  return Reply::no_content();
}

Reply refresh(Core& core, const Request& req, const Route& route) {
  auto it = core.world.runners.find(route.params[0]);
  if (it == core.world.runners.end()) return Reply::error(404, "runner_not_found");
  RunnerState& r = it->second;
  auto token = req.bearer();
  if (!token) return Reply::error(401, "missing_bearer_token");
  if (r.revoked || r.deleted) return auth_refusal(AuthCode::RunnerRevoked);
  if (core.is_machine_token(r.refresh_token))
    return Reply::error(400, "no_refresh_for_machine_token",
                        "a runner holding a machine token uses it as its access token");
  nlohmann::json body;
  if (auto refusal = json_body_refusal(req, body)) return *refusal;
  if (!body.is_object()) return Reply::error(400, "invalid_body", "the refresh body is an object");
  if (r.retired_refresh_tokens.count(*token)) return auth_refusal(AuthCode::RefreshTokenReplayed);
  if (*token != r.refresh_token) return auth_refusal(AuthCode::InvalidRefreshToken);

  r.retired_refresh_tokens.insert(r.refresh_token);
  r.refresh_token = random_token("rt_");
  ++r.generation;
  ++r.refreshes;
  auto [access, expires] = core.mint_access_token(r.id);
  return Reply::json(200, {{"refresh_token", r.refresh_token},
                           {"access_token", access},
                           {"access_token_expires_at", rfc3339(expires)},
                           {"refresh_token_generation", r.generation}});
}

}  // namespace

Reply handle_runner_session(Core& core, Lock& lock, const Request& req, const Route& route) {
  switch (route.endpoint) {
    case Endpoint::RunnerSessionOpen:
      return open_session(core, req, route);
    case Endpoint::RunnerPoll:
      return poll(core, lock, req, route);
    case Endpoint::RunnerSessionClose:
      return close_session(core, req, route);
    case Endpoint::RunnerRefresh:
      return refresh(core, req, route);
    default:
      return Reply::error(404, "not_found");
  }
}

}  // namespace korvel::testing::fake
