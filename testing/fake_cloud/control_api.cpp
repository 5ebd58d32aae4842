#include "testing/fake_cloud/control_api.h"

#include <cstdlib>

#include "testing/fake_cloud/route.h"

namespace korvel::testing::fake {
namespace {

using Json = nlohmann::json;

RunnerSpec spec_from_json(const Json& j) {
  RunnerSpec s;
  s.name = j.value("name", s.name);
  s.workspace_slug = j.value("workspace_slug", s.workspace_slug);
  s.pod_slug = j.value("pod_slug", s.pod_slug);
  s.project_identifier = j.value("project_identifier", s.project_identifier);
  if (j.contains("runner_id")) s.runner_id = j["runner_id"].get<std::string>();
  if (j.contains("refresh_token")) s.refresh_token = j["refresh_token"].get<std::string>();
  s.refresh_token_generation = j.value("refresh_token_generation", s.refresh_token_generation);
  return s;
}

std::optional<std::string> opt_string(const Json& j, const char* name) {
  if (j.contains(name) && j[name].is_string()) return j[name].get<std::string>();
  return std::nullopt;
}

DeviceLogin device_login_from_json(const Json& j) {
  DeviceLogin d;
  d.pending_polls = j.value("pending_polls", d.pending_polls);
  d.refuse_with = opt_string(j, "refuse_with");
  if (j.contains("user_email")) d.user_email = opt_string(j, "user_email");
  d.interval_secs = j.value("interval_secs", d.interval_secs);
  d.expires_in_secs = j.value("expires_in_secs", d.expires_in_secs);
  d.auto_approve = j.value("auto_approve", d.auto_approve);
  d.enforce_interval = j.value("enforce_interval", d.enforce_interval);
  return d;
}

std::string_view decision_name(DeviceDecision d) {
  switch (d) {
    case DeviceDecision::Approved:
      return "approved";
    case DeviceDecision::Denied:
      return "denied";
    case DeviceDecision::Pending:
      break;
  }
  return "pending";
}

// The controls of the run registry, device login, runner creation, assistant and REST
// forms; nothing when the request is none of them.
std::optional<Reply> control_more(FakeCloud& cloud, const std::string& m,
                                  const std::vector<std::string>& s, const Json& body) {
  std::vector<std::string> p;
  auto ok = [] { return Reply::json(200, {{"ok", true}}); };
  if (m == "POST" && match_segments(s, {"release"}, p)) {
    if (body.value("version", Json()).is_null()) {
      cloud.set_release(std::nullopt);
      return ok();
    }
    Release release;
    release.version = body.at("version").get<std::string>();
    release.payload = body.at("payload").get<std::string>();
    release.signature = body.at("signature").get<std::string>();
    release.tampered = body.value("tampered", false);
    cloud.set_release(std::move(release));
    return ok();
  }
  if (m == "POST" && match_segments(s, {"sign-in-codes"}, p))
    return Reply::json(200, {{"code", cloud.add_sign_in_code(body.at("state").get<std::string>(),
                                                             body.value("return_to", ""))},
                             {"user_id", cloud.web_user_id()}});
  if (m == "POST" && match_segments(s, {"registry"}, p)) {
    cloud.set_known_runs_only(body.value("known_runs_only", true));
    return ok();
  }
  if (m == "POST" && match_segments(s, {"runners", "{}", "runs"}, p)) {
    cloud.add_run(p[0], body.at("run_id").get<std::string>());
    return ok();
  }
  if (m == "POST" && match_segments(s, {"runners", "{}", "chat-sessions"}, p)) {
    cloud.add_chat_session(p[0], body.at("chat_session_id").get<std::string>());
    return ok();
  }
  if (m == "POST" && match_segments(s, {"device-login"}, p)) {
    cloud.set_device_login(device_login_from_json(body));
    return ok();
  }
  if (m == "GET" && match_segments(s, {"device-codes"}, p)) {
    Json out = Json::array();
    for (const auto& c : cloud.device_codes())
      out.push_back({{"device_code", c.device_code},
                     {"user_code", c.user_code},
                     {"interval_secs", c.interval_secs},
                     {"polls", c.polls},
                     {"slow_downs", c.slow_downs},
                     {"decision", decision_name(c.decision)},
                     {"expired", c.expired}});
    return Reply::json(200, out);
  }
  if (m == "POST" && match_segments(s, {"device-codes", "{}", "{}"}, p)) {
    bool found = false;
    if (p[1] == "approve")
      found = cloud.approve_device_code(p[0], opt_string(body, "user_email"));
    else if (p[1] == "deny")
      found = cloud.deny_device_code(p[0]);
    else
      return Reply::error(404, "unknown device-code operation");
    return found ? ok() : Reply::error(404, "no such device code");
  }
  if (m == "POST" && match_segments(s, {"runner-create"}, p)) {
    std::string form = body.value("credentials", "refresh_token");
    cloud.set_created_credentials(form == "machine_token" ? CreatedCredentials::MachineToken
                                  : form == "both"        ? CreatedCredentials::Both
                                                          : CreatedCredentials::RefreshToken);
    if (body.contains("name"))
      cloud.set_created_name(body["name"].is_string()
                                 ? std::optional<std::string>(body["name"].get<std::string>())
                                 : std::nullopt);
    return ok();
  }
  if (m == "POST" && match_segments(s, {"assistant", "script"}, p)) {
    std::vector<Json> messages;
    for (const auto& msg : body.value("messages", Json::array())) messages.push_back(msg);
    cloud.set_assistant_script(std::move(messages), body.value("busy_reads", std::size_t{0}));
    return ok();
  }
  if (m == "POST" && match_segments(s, {"assistant", "refusals"}, p)) {
    cloud.refuse_assistant_messages(body.at("code").get<std::string>(),
                                    body.value("times", std::size_t{1}));
    return ok();
  }
  if (m == "POST" && match_segments(s, {"assistant", "config"}, p)) {
    if (body.contains("configured")) cloud.set_assistant_configured(body["configured"].get<bool>());
    AssistantLimits limits;
    limits.max_message_chars = body.value("max_message_chars", limits.max_message_chars);
    limits.max_thread_messages = body.value("max_thread_messages", limits.max_thread_messages);
    cloud.set_assistant_limits(limits);
    return ok();
  }
  if (m == "POST" && match_segments(s, {"rest-forms"}, p)) {
    RestForms forms;
    forms.bare_project_list = body.value("bare_project_list", false);
    forms.item_project_id = body.value("item_project_id", false);
    cloud.set_rest_forms(forms);
    return ok();
  }
  if (m == "POST" && match_segments(s, {"current-user"}, p)) {
    cloud.set_current_user(body);
    return ok();
  }
  return std::nullopt;
}

Reply control(FakeCloud& cloud, const Request& req, const std::vector<std::string>& s,
              const Json& body) {
  std::vector<std::string> p;
  const std::string& m = req.method;
  auto ok = [] { return Reply::json(200, {{"ok", true}}); };
  if (auto reply = control_more(cloud, m, s, body)) return *reply;
  if (m == "POST" && match_segments(s, {"runners"}, p))
    return Reply::json(200, to_json(cloud.add_runner(spec_from_json(body))));
  if (m == "GET" && match_segments(s, {"runners"}, p)) {
    Json all = Json::array();
    for (const auto& v : cloud.runners()) all.push_back(to_json(v));
    return Reply::json(200, all);
  }
  if (m == "GET" && match_segments(s, {"runners", "{}"}, p)) {
    auto v = cloud.runner(p[0]);
    return v ? Reply::json(200, to_json(*v)) : Reply::error(404, "no such runner");
  }
  if (m == "POST" && match_segments(s, {"runners", "{}", "messages"}, p))
    return Reply::json(200,
                       {{"stream_id", cloud.push_server_message(p[0], body.value("body", Json()),
                                                                opt_string(body, "mid"))}});
  if (m == "POST" && match_segments(s, {"runners", "{}", "{}"}, p)) {
    if (p[1] == "expire")
      cloud.expire_access_tokens(p[0]);
    else if (p[1] == "forget-tokens")
      cloud.forget_access_tokens(p[0]);
    else if (p[1] == "revoke")
      cloud.revoke_runner(p[0]);
    else if (p[1] == "evict")
      cloud.evict_session(p[0], body.value("reason", "evicted by the cloud"));
    else if (p[1] == "requeue")
      cloud.requeue_unacked(p[0]);
    else
      return Reply::error(404, "unknown runner operation");
    return ok();
  }
  if (m == "POST" && match_segments(s, {"machines"}, p)) {
    MachineSpec descr;
    descr.dev_machine_id = opt_string(body, "dev_machine_id");
    descr.machine_token = opt_string(body, "machine_token");
    descr.workspace_slug = body.value("workspace_slug", descr.workspace_slug);
    auto c = cloud.add_dev_machine(descr);
    return Reply::json(200,
                       {{"dev_machine_id", c.dev_machine_id}, {"machine_token", c.machine_token}});
  }
  if (m == "GET" && match_segments(s, {"machines", "{}"}, p)) {
    auto v = cloud.machine(p[0]);
    return v ? Reply::json(200, to_json(*v)) : Reply::error(404, "no such machine");
  }
  if (m == "POST" && match_segments(s, {"machines", "{}", "messages"}, p))
    return Reply::json(200,
                       {{"stream_id", cloud.push_machine_message(p[0], body.value("body", Json()),
                                                                 opt_string(body, "mid"))}});
  if (m == "POST" && match_segments(s, {"enrollment-tokens"}, p))
    return Reply::json(
        200,
        {{"token", cloud.add_enrollment_token(spec_from_json(body.value("runner", Json::object())),
                                              opt_string(body, "token"))}});
  if (m == "POST" && match_segments(s, {"api-keys"}, p))
    return Reply::json(200, {{"key", cloud.add_api_key(opt_string(body, "key"))}});
  if (match_segments(s, {"faults"}, p)) {
    if (m == "DELETE") {
      cloud.clear_faults();
      return ok();
    }
    auto endpoint = endpoint_from_name(body.value("endpoint", ""));
    if (!endpoint) return Reply::error(400, "unknown endpoint");
    Fault f = fault_from_json(body.value("fault", Json::object()));
    if (body.value("always", false))
      cloud.set_fault(*endpoint, f);
    else
      cloud.inject_fault(*endpoint, f, body.value("times", std::size_t{1}));
    return ok();
  }
  if (match_segments(s, {"requests"}, p)) {
    if (m == "DELETE") {
      cloud.clear_requests();
      return ok();
    }
    Json out = Json::array();
    auto only = req.query.find("endpoint");
    for (const auto& r : cloud.requests()) {
      if (only == req.query.end() || endpoint_name(r.endpoint) == only->second)
        out.push_back(to_json(r));
    }
    return Reply::json(200, out);
  }
  if (m == "GET" && match_segments(s, {"posts"}, p)) {
    // ?count=1: only how many there are; ?from=N: those after the first N
    // (a client that keeps polling reads each post once).
    const auto posts = cloud.runner_posts();
    if (req.query.count("count") != 0) return Reply::json(200, {{"count", posts.size()}});
    std::size_t from = 0;
    if (auto f = req.query.find("from"); f != req.query.end()) {
      from = static_cast<std::size_t>(std::strtoull(f->second.c_str(), nullptr, 10));
    }
    Json out = Json::array();
    for (std::size_t i = from; i < posts.size(); ++i) out.push_back(to_json(posts[i]));
    return Reply::json(200, out);
  }
  if (m == "POST" && match_segments(s, {"clock"}, p)) {
    if (body.contains("offset_secs"))
      cloud.set_clock_offset(std::chrono::seconds(body["offset_secs"].get<std::int64_t>()));
    cloud.advance_clock(std::chrono::seconds(body.value("advance_secs", std::int64_t{0})));
    return ok();
  }
  if (m == "POST" && match_segments(s, {"access-tokens"}, p)) {
    if (body.contains("ttl_secs"))
      cloud.set_access_token_ttl(std::chrono::seconds(body["ttl_secs"].get<std::int64_t>()));
    return ok();
  }
  if (m == "POST" && match_segments(s, {"poll-hold"}, p)) {
    if (body.contains("runner_ms"))
      cloud.set_poll_hold(std::chrono::milliseconds(body["runner_ms"].get<std::int64_t>()));
    if (body.contains("machine_ms"))
      cloud.set_machine_poll_hold(
          std::chrono::milliseconds(body["machine_ms"].get<std::int64_t>()));
    return ok();
  }
  if (m == "POST" && match_segments(s, {"workspaces"}, p)) {
    cloud.add_workspace(body.value("slug", ""), body.value("name", ""));
    return ok();
  }
  if (m == "POST" && match_segments(s, {"projects"}, p))
    return Reply::json(
        200, {{"id", cloud.add_project(body.value("workspace", ""), body.value("identifier", ""),
                                       body.value("name", ""), body.value("is_default", false))}});
  if (m == "POST" && match_segments(s, {"work-items"}, p))
    return Reply::json(200, {{"identifier", cloud.add_work_item(body.value("workspace", ""),
                                                                body.value("project", ""),
                                                                body.value("name", ""))}});
  if (m == "GET" && match_segments(s, {"rest"}, p)) return Reply::json(200, cloud.rest_snapshot());
  return Reply::error(404, "unknown control endpoint");
}

}  // namespace

std::optional<Endpoint> endpoint_from_name(std::string_view name) {
  for (int i = 0; i <= static_cast<int>(Endpoint::Unknown); ++i) {
    auto e = static_cast<Endpoint>(i);
    if (endpoint_name(e) == name) return e;
  }
  return std::nullopt;
}

Fault fault_from_json(const Json& j) {
  Fault f;
  std::string kind = j.value("kind", "respond");
  f.kind = kind == "drop"            ? Fault::Kind::Drop
           : kind == "pass"          ? Fault::Kind::Pass
           : kind == "truncate_body" ? Fault::Kind::TruncateBody
                                     : Fault::Kind::Respond;
  f.status = j.value("status", f.status);
  f.body = j.value("body", f.body);
  f.content_type = j.value("content_type", f.content_type);
  if (j.contains("headers")) {
    for (const auto& h : j["headers"])
      f.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
  }
  f.delay = std::chrono::milliseconds(j.value("delay_ms", std::int64_t{0}));
  f.after_handling = j.value("after_handling", f.kind == Fault::Kind::TruncateBody);
  f.truncate_at = j.value("truncate_at", std::size_t{1});
  f.action = j.value("action", std::string());
  return f;
}

Json to_json(const RunnerCredentials& c) {
  return {{"runner_id", c.runner_id},
          {"runner_name", c.runner_name},
          {"refresh_token", c.refresh_token},
          {"refresh_token_generation", c.refresh_token_generation}};
}

Json to_json(const RunnerView& v) {
  return {{"runner_id", v.runner_id},
          {"name", v.name},
          {"refresh_token", v.refresh_token},
          {"refresh_token_generation", v.refresh_token_generation},
          {"refreshes", v.refreshes},
          {"session_id", v.session_id ? Json(*v.session_id) : Json()},
          {"sessions_opened", v.sessions_opened},
          {"evictions", v.evictions},
          {"revoked", v.revoked},
          {"deleted", v.deleted},
          {"purge_local", v.purge_local ? Json(*v.purge_local) : Json()},
          {"last_hello", v.last_hello},
          {"last_heartbeat", v.last_heartbeat},
          {"acked", v.acked},
          {"unacked", v.unacked},
          {"pending", v.pending},
          {"overlapping_polls", v.overlapping_polls},
          {"polls", v.polls}};
}

Json to_json(const MachineView& v) {
  Json results = Json::array();
  for (const auto& r : v.command_results)
    results.push_back({{"request_id", r.request_id}, {"body", r.body}});
  return {{"dev_machine_id", v.dev_machine_id},
          {"session_id", v.session_id ? Json(*v.session_id) : Json()},
          {"sessions_opened", v.sessions_opened},
          {"revoked", v.revoked},
          {"acked", v.acked},
          {"unacked", v.unacked},
          {"pending", v.pending},
          {"command_results", results}};
}

Json to_json(const RecordedRequest& r) {
  Json headers = Json::array();
  for (const auto& [k, v] : r.headers) headers.push_back({k, v});
  return {
      {"endpoint", endpoint_name(r.endpoint)},
      {"method", r.method},
      {"path", r.path},
      {"query", r.query},
      {"headers", headers},
      {"body", r.body},
      {"time_ms",
       std::chrono::duration_cast<std::chrono::milliseconds>(r.time.time_since_epoch()).count()},
      {"status", r.status},
      {"faulted", r.faulted}};
}

Json to_json(const RunnerPost& p) {
  return {{"endpoint", endpoint_name(p.endpoint)},
          {"runner_id", p.runner_id},
          {"path", p.path},
          {"run_id", p.run_id},
          {"chat_session_id", p.chat_session_id},
          {"message_id", p.message_id},
          {"action", p.action},
          {"idempotency_key", p.idempotency_key},
          {"body", p.body},
          {"replay", p.replay}};
}

Reply handle_control(FakeCloud& cloud, const Request& req) {
  constexpr std::string_view kPrefix = "/__fake/";
  std::vector<std::string> segs;
  std::string_view rest = std::string_view(req.raw_path).substr(kPrefix.size());
  while (!rest.empty()) {
    auto slash = rest.find('/');
    segs.push_back(percent_decode(rest.substr(0, slash)).value_or(""));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  Json body = req.body.empty() ? Json::object() : req.json();
  if (body.is_discarded()) return Reply::error(400, "invalid json");
  try {
    return control(cloud, req, segs, body);
  } catch (const std::exception& e) {
    return Reply::error(400, "invalid control request", e.what());
  }
}

}  // namespace korvel::testing::fake
