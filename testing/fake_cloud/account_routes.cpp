// The user-facing account endpoints: device-code login, the workspace list, the
// machine-token exchange, token revocation, the current user and the health check.
#include "testing/fake_cloud/auth.h"
#include "testing/fake_cloud/handlers.h"
#include "testing/fake_cloud/rest_store.h"

namespace korvel::testing::fake {
namespace {

using Json = nlohmann::json;

Reply device_start(Core& core, const Request& req) {
  Json body;
  if (auto refusal = json_body_refusal(req, body)) return *refusal;
  if (!body.is_object() || !body.empty())
    return Reply::error(400, "invalid_body", "the start body is the empty object");
  std::string code = random_token("dc_");
  std::string user_code = random_token("").substr(0, 4) + "-" + random_token("").substr(0, 4);
  const DeviceLogin& login = core.world.device_login;
  DeviceCode dc;
  dc.user_code = user_code;
  dc.expires_at = core.now() + std::chrono::seconds(login.expires_in_secs);
  dc.interval_secs = login.interval_secs;
  core.world.device_codes[code] = dc;
  return Reply::json(200, {{"device_code", code},
                           {"user_code", user_code},
                           {"verification_uri", core.base_url + "/device"},
                           {"expires_in", login.expires_in_secs},
                           {"interval", login.interval_secs}});
}

// Whether this poll came sooner than the code's interval after the previous one. A
// client that sleeps the interval after each answer is never early.
bool polled_too_soon(const DeviceCode& dc, TimePoint now) {
  return dc.last_poll && now < *dc.last_poll + std::chrono::seconds(dc.interval_secs);
}

Reply device_token(Core& core, const Request& req) {
  Json body;
  if (auto refusal = json_body_refusal(req, body)) return *refusal;
  if (!body.is_object() || body.size() != 1 || !body.contains("device_code") ||
      !body["device_code"].is_string())
    return Reply::error(400, "invalid_body", "exactly `device_code`, a string");
  auto it = core.world.device_codes.find(body["device_code"].get<std::string>());
  if (it == core.world.device_codes.end()) return Reply::error(400, "expired_token");
  DeviceCode& dc = it->second;
  const DeviceLogin& login = core.world.device_login;
  TimePoint now = core.now();
  if (now >= dc.expires_at) return Reply::error(400, "expired_token");
  bool too_soon = login.enforce_interval && polled_too_soon(dc, now);
  dc.last_poll = now;
  if (too_soon) {
    dc.interval_secs += 5;
    ++dc.slow_downs;
    return Reply::error(400, "slow_down");
  }
  if (dc.polls++ < login.pending_polls && dc.decision == DeviceDecision::Pending)
    return Reply::error(400, "authorization_pending");
  if (dc.decision == DeviceDecision::Denied) return Reply::error(400, "access_denied");
  if (dc.decision == DeviceDecision::Pending) {
    if (!login.auto_approve) return Reply::error(400, "authorization_pending");
    if (login.refuse_with) return Reply::error(400, *login.refuse_with);
    dc.decision = DeviceDecision::Approved;
    dc.user_email = login.user_email;
  }
  if (dc.access_token.empty()) {
    dc.access_token = random_token("ut_");
    core.world.api_keys[dc.access_token] = false;
  }
  Json reply{{"access_token", dc.access_token}};
  if (dc.user_email) reply["user_email"] = *dc.user_email;
  return Reply::json(200, reply);
}

Reply workspaces(Core& core, const Request& req) {
  auto auth = authenticate_api_key(core, req);
  if (auth.refusal) return *auth.refusal;
  Json rows = Json::array();
  for (const auto& [slug, ws] : core.world.rest.items())
    rows.push_back({{"slug", slug}, {"name", ws["name"]}});
  return Reply::json(200, {{"workspaces", rows}});
}

Reply machine_token(Core& core, const Request& req) {
  auto auth = authenticate_api_key(core, req);
  if (auth.refusal) return *auth.refusal;
  Json body;
  if (auto refusal = json_body_refusal(req, body)) return *refusal;
  for (const char* name : {"workspace_slug", "dev_machine_id", "host_label"}) {
    if (!body.contains(name) || !body[name].is_string())
      return Reply::error(400, "invalid_body", std::string("missing string `") + name + "`");
  }
  if (body.size() != 3) return Reply::error(400, "invalid_body", "unexpected members");
  std::string id = body["dev_machine_id"];
  if (!is_canonical_uuid(id))
    return Reply::error(400, "invalid_body", "`dev_machine_id` is not a UUID");
  std::string slug = body["workspace_slug"];
  if (!find_workspace(core.world.rest, slug)) return Reply::error(404, "workspace_not_found");
  MachineState& m = core.world.machines[id];
  m.id = id;
  m.token = random_token(core.opts.machine_token_prefix);
  m.workspace_slug = slug;
  m.revoked.reset();
  return Reply::json(200, {{"machine_token", m.token}, {"workspace_slug", slug}});
}

Reply revoke(Core& core, const Request& req) {
  auto auth = authenticate_api_key(core, req);
  if (auth.refusal) return *auth.refusal;
  Json body;
  if (auto refusal = json_body_refusal(req, body)) return *refusal;
  if (auth.machine) {
    auth.machine->revoked = AuthCode::MachineTokenRevoked;
  } else {
    core.world.api_keys[auth.key] = true;
  }
  core.cv.notify_all();
  return Reply::json(200, Json::object());
}

}  // namespace

Reply handle_account(Core& core, const Request& req, const Route& route) {
  switch (route.endpoint) {
    case Endpoint::DeviceStart:
      return device_start(core, req);
    case Endpoint::DeviceToken:
      return device_token(core, req);
    case Endpoint::AuthWorkspaces:
      return workspaces(core, req);
    case Endpoint::MachineTokenExchange:
      return machine_token(core, req);
    case Endpoint::AuthRevoke:
      return revoke(core, req);
    case Endpoint::UsersMe: {
      auto auth = authenticate_api_key(core, req);
      if (auth.refusal) return *auth.refusal;
      return Reply::json(200, core.world.current_user);
    }
    case Endpoint::Health:
      return Reply::json(200, {{"status", "ok"}});
    default:
      return Reply::error(404, "not_found");
  }
}

}  // namespace korvel::testing::fake
