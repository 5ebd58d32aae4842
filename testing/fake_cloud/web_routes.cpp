// The web client's endpoints that the desktop's page calls: the sign-in hand-off
// (a code from the browser sign-in exchanged for a session cookie), the session
// user, the CSRF token every unsafe method must echo, the built-in agent's
// profile and model credential, the desktop's machine enrollment, and a
// workspace's projects. A session is the cookie the hand-off sets; nothing here
// takes an API key or a runner token.
#include <strings.h>

#include <chrono>

#include "testing/fake_cloud/auth.h"
#include "testing/fake_cloud/handlers.h"
#include "testing/fake_cloud/rest_store.h"

namespace korvel::testing::fake {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kSessionCookie = "korvel_session";
constexpr long kSessionCookieMaxAge = 30L * 24 * 3600;

std::optional<std::string> cookie_value(const Request& req, std::string_view name) {
  for (const auto& [header, value] : req.headers) {
    if (header.size() != 6 || strncasecmp(header.c_str(), "cookie", 6) != 0) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      auto eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name)
        return std::string(pair.substr(eq + 1));
      if (semi == std::string_view::npos) break;
      rest = rest.substr(semi + 1);
    }
  }
  return std::nullopt;
}

struct SessionAuth {
  WebSession* session = nullptr;
  std::optional<Reply> refusal;
};

// The session of the request's cookie; an unsafe method must also carry that
// session's CSRF token in X-CSRFTOKEN.
SessionAuth authenticate_session(Core& core, const Request& req) {
  auto cookie = cookie_value(req, kSessionCookie);
  auto it = cookie ? core.world.web.sessions.find(*cookie) : core.world.web.sessions.end();
  if (it == core.world.web.sessions.end())
    return {nullptr, Reply::error(401, "not_authenticated",
                                  "Authentication credentials were not provided.")};
  if (req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS" &&
      req.header("X-CSRFTOKEN") != it->second.csrf_token)
    return {nullptr, Reply::error(403, "csrf_failed", "CSRF token missing or incorrect.")};
  return {&it->second, std::nullopt};
}

Reply exchange(Core& core, const Request& req) {
  auto code = req.query.find("code");
  auto state = req.query.find("state");
  if (code == req.query.end() || state == req.query.end())
    return Reply::error(400, "invalid_request", "`code` and `state` are required");
  auto it = core.world.web.sign_in_codes.find(code->second);
  // A code is spent by its first use, whatever the outcome.
  if (it == core.world.web.sign_in_codes.end())
    return Reply::error(400, "invalid_grant", "unknown or spent sign-in code");
  SignInCode issued = std::move(it->second);
  core.world.web.sign_in_codes.erase(it);
  if (issued.state != state->second) return Reply::error(400, "invalid_grant", "state mismatch");
  std::string session = random_token("ws_");
  core.world.web.sessions[session] = WebSession{random_token("csrf_")};
  Reply reply;
  reply.status = 302;
  reply.content_type = "text/plain";
  reply.headers.emplace_back("Location", issued.return_to.empty() ? "/" : issued.return_to);
  // A sign-in that is kept across restarts of the browser (or the desktop): a
  // cookie without an expiry ends with the browsing session, and a web view's
  // persistent store rightly drops it.
  reply.headers.emplace_back("Set-Cookie",
                             std::string(kSessionCookie) + "=" + session + "; Path=/; Max-Age=" +
                                 std::to_string(kSessionCookieMaxAge) + "; HttpOnly; SameSite=Lax");
  return reply;
}

Json agent_profile(const Core& core) {
  return {{"available", true},
          {"base_url", core.base_url + "/gateway/v1"},
          {"model", "fake-model"},
          {"reason_code", ""}};
}

Reply agent_token(Core& core) {
  ++core.world.web.model_tokens_issued;
  return Reply::json(200, {{"token", random_token("mt_")},
                           {"expires_at", rfc3339(core.now() + std::chrono::hours(1))}});
}

Reply desktop_enroll(Core& core, const Request& req) {
  Json body;
  if (auto refusal = json_body_refusal(req, body)) return *refusal;
  if (!body.is_object() || !body.contains("host_label") || !body["host_label"].is_string())
    return Reply::error(400, "invalid_body", "`host_label` is required");
  if (req.method == "DELETE") {
    // As the service does: the desktop's machines under that label go (their
    // tokens refused; the entries stay, a held poll of theirs may still be
    // answered), and their runners with them, so that a later enrolment can
    // take the runner names again.
    const std::string label = body["host_label"];
    for (auto& [machine_id, machine] : core.world.machines) {
      if (machine.host_label != label) continue;
      machine.host_label.clear();
      machine.revoked = AuthCode::DevMachineRevoked;
      for (auto& [id, runner] : core.world.runners)
        if (runner.dev_machine_id == machine_id) runner.deleted = true;
    }
    return Reply::no_content();
  }
  if (!body.contains("workspace_slug") || !body["workspace_slug"].is_string())
    return Reply::error(400, "invalid_body", "`workspace_slug` is required");
  std::string slug = body["workspace_slug"];
  if (!find_workspace(core.world.rest, slug)) return Reply::error(404, "workspace_not_found");
  MachineState m;
  m.id = new_uuid();
  m.token = random_token(core.opts.machine_token_prefix);
  m.workspace_slug = slug;
  m.host_label = body["host_label"];
  Json answer = {{"machine_token", m.token}, {"dev_machine_id", m.id}};
  core.world.machines.insert_or_assign(m.id, std::move(m));
  return Reply::json(200, answer);
}

Reply projects(Core& core, const std::string& slug, const std::string* project) {
  Json* ws = find_workspace(core.world.rest, slug);
  if (!ws) return Reply::error(404, "workspace_not_found");
  if (project) {
    Json* p = find_project(*ws, *project);
    if (!p) return Reply::error(404, "project_not_found");
    return Reply::json(200, public_project(*p));
  }
  Json list = Json::array();
  for (const Json& p : (*ws)["projects"]) list.push_back(public_project(p));
  return Reply::json(200, list);
}

}  // namespace

std::optional<Route> match_web_route(std::string_view method, std::string_view raw_path) {
  auto segs = path_segments(raw_path, "/api/");
  if (!segs) return std::nullopt;
  const std::vector<std::string>& s = *segs;
  std::vector<std::string> p;
  auto named = [&](std::string name) {
    p.insert(p.begin(), std::move(name));
    return Route{Endpoint::Web, p};
  };
  if (method == "GET" && match_segments(s, {"auth", "desktop-exchange", ""}, p))
    return named("exchange");
  if (method == "GET" && match_segments(s, {"auth", "get-csrf-token", ""}, p)) return named("csrf");
  if (method == "POST" && match_segments(s, {"auth", "sign-out", ""}, p)) return named("sign_out");
  if (method == "GET" && match_segments(s, {"users", "me", ""}, p)) return named("me");
  if (method == "GET" && match_segments(s, {"users", "me", "ai-assistant", "agent-profile", ""}, p))
    return named("agent_profile");
  if (method == "POST" && match_segments(s, {"users", "me", "ai-assistant", "agent-token", ""}, p))
    return named("agent_token");
  if ((method == "POST" || method == "DELETE") &&
      match_segments(s, {"v1", "runner", "dev-machines", "desktop-enroll", ""}, p))
    return named("desktop_enroll");
  if (method == "GET" && match_segments(s, {"workspaces", "{}", "projects", ""}, p))
    return named("projects");
  if (method == "GET" && match_segments(s, {"workspaces", "{}", "projects", "{}", ""}, p))
    return named("project");
  return std::nullopt;
}

Reply handle_web(Core& core, const Request& req, const Route& route) {
  const std::string& name = route.params.at(0);
  if (name == "exchange") return exchange(core, req);
  SessionAuth auth = authenticate_session(core, req);
  if (auth.refusal) return *auth.refusal;
  if (name == "csrf") return Reply::json(200, {{"csrf_token", auth.session->csrf_token}});
  if (name == "sign_out") {
    core.world.web.sessions.erase(*cookie_value(req, kSessionCookie));
    Reply reply = Reply::json(200, Json::object());
    // The kept cookie goes with the session it named.
    reply.headers.emplace_back(
        "Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
    return reply;
  }
  if (name == "me") {
    Json user = core.world.current_user;
    user["id"] = core.world.web.user_id;
    return Reply::json(200, user);
  }
  if (name == "agent_profile") return Reply::json(200, agent_profile(core));
  if (name == "agent_token") return agent_token(core);
  if (name == "desktop_enroll") return desktop_enroll(core, req);
  if (name == "projects") return projects(core, route.params.at(1), nullptr);
  if (name == "project") return projects(core, route.params.at(1), &route.params.at(2));
  return Reply::error(404, "not_found");
}

}  // namespace korvel::testing::fake
