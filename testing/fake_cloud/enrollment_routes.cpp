// Runner enrollment with a one-time token, runner creation and deletion.
#include "testing/fake_cloud/auth.h"
#include "testing/fake_cloud/handlers.h"
#include "testing/fake_cloud/rest_store.h"

namespace korvel::testing::fake {
namespace {

using Json = nlohmann::json;

Reply enroll(Core& core, const Request& req) {
  nlohmann::json body;
  if (auto refusal = json_body_refusal(req, body)) return *refusal;
  if (!body.is_object() || body.size() != 2 || !body.contains("enrollment_token") ||
      !body["enrollment_token"].is_string() || !body.contains("host_label") ||
      !body["host_label"].is_string())
    return Reply::error(400, "invalid_body",
                        "exactly `enrollment_token` and `host_label`, strings");
  auto it = core.world.enrollment_tokens.find(body["enrollment_token"].get<std::string>());
  if (it == core.world.enrollment_tokens.end())
    return Reply::error(400, "invalid_or_expired_enrollment_token");
  if (it->second.used) return Reply::error(400, "enrollment_token_already_used");
  it->second.used = true;
  RunnerState& r = core.create_runner(it->second.descr);
  return Reply::json(201, core.enroll_response(r));
}

Reply create(Core& core, const Request& req) {
  auto auth = authenticate_api_key(core, req);
  if (auth.refusal) return *auth.refusal;
  nlohmann::json body;
  if (auto refusal = json_body_refusal(req, body)) return *refusal;
  if (!body.is_object()) return Reply::error(400, "invalid_body", "the body is an object");
  for (const auto& [name, value] : body.items()) {
    if (name != "dev_machine_id" && name != "host_label" && name != "project" && name != "name" &&
        name != "pod" && name != "workspace_slug")
      return Reply::error(400, "invalid_body", "unknown member `" + name + "`");
    if (!value.is_string())
      return Reply::error(400, "invalid_body", "`" + name + "` is not a string");
  }
  for (const char* name : {"dev_machine_id", "host_label", "project"}) {
    if (!body.contains(name))
      return Reply::error(400, "invalid_body", std::string("missing `") + name + "`");
  }
  std::string dev_machine_id = body["dev_machine_id"];
  if (!is_canonical_uuid(dev_machine_id))
    return Reply::error(400, "invalid_body",
                        "`dev_machine_id` is not a lower-case hyphenated UUID");
  if (auth.machine && auth.machine->id != dev_machine_id)
    return Reply::error(403, "dev_machine_mismatch");
  if (body["project"].get<std::string>().empty())
    return Reply::error(400, "invalid_body", "`project` is empty");

  RunnerSpec descr;
  descr.project_identifier = body["project"];
  descr.name = core.world.created_name.value_or(
      body.value("name", "runner-" + std::to_string(core.world.runners_created + 1)));
  descr.pod_slug = body.value("pod", "");
  descr.workspace_slug = body.value(
      "workspace_slug", auth.machine ? auth.machine->workspace_slug : std::string("acme"));
  // Only a workspace the REST store knows has a project list to check against.
  if (Json* ws = find_workspace(core.world.rest, descr.workspace_slug)) {
    Json* project = find_project(*ws, descr.project_identifier);
    if (!project)
      return Reply::error(
          404, "project_not_found",
          "no project " + descr.project_identifier + " in workspace " + descr.workspace_slug);
    descr.project_identifier = (*project)["identifier"];
  }
  for (const auto& [id, other] : core.world.runners) {
    if (!other.deleted && other.descr.workspace_slug == descr.workspace_slug &&
        other.descr.name == descr.name)
      return Reply::error(409, "runner_name_taken",
                          "a runner named " + descr.name + " already exists in this workspace");
  }

  CreatedCredentials form = core.world.created_credentials;
  std::optional<std::string> machine_token;
  bool minted = false;
  if (form != CreatedCredentials::RefreshToken) {
    if (auth.machine) {
      machine_token = auth.machine->token;
    } else {
      MachineState& m = core.world.machines[dev_machine_id];
      m.id = dev_machine_id;
      m.workspace_slug = descr.workspace_slug;
      if (m.token.empty() || m.revoked) {
        m.token = random_token(core.opts.machine_token_prefix);
        m.revoked.reset();
        minted = true;
      }
      machine_token = m.token;
    }
    // A runner without a refresh token of its own authenticates with the machine token.
    if (form == CreatedCredentials::MachineToken) descr.refresh_token = *machine_token;
  }
  RunnerState& r = core.create_runner(descr);
  r.dev_machine_id = dev_machine_id;
  Json reply = core.enroll_response(r);
  if (machine_token) {
    reply["machine_token"] = *machine_token;
    reply["machine_token_minted"] = minted;
  }
  if (form == CreatedCredentials::MachineToken) reply["refresh_token"] = "";
  return Reply::json(201, reply);
}

Reply remove(Core& core, const Request& req, const std::string& runner_id) {
  auto auth = authenticate_api_key(core, req);
  if (auth.refusal) return *auth.refusal;
  auto purge = req.query.find("purge_local");
  if (purge == req.query.end() || (purge->second != "true" && purge->second != "false"))
    return Reply::error(400, "invalid_query", "purge_local must be true or false");
  auto it = core.world.runners.find(runner_id);
  if (it == core.world.runners.end() || it->second.deleted)
    return Reply::json(404, {{"detail", "Not found."}});
  RunnerState& r = it->second;
  r.deleted = true;
  r.purge_local = purge->second == "true";
  // The cloud tells a connected runner itself; its session stays open to hear it.
  if (!r.sessions.current.empty()) {
    r.stream.push(
        {{"type", "remove_runner"}, {"runner_id", r.id}, {"reason", "runner deleted in the cloud"}},
        std::nullopt);
  }
  core.cv.notify_all();
  return Reply::no_content();
}

}  // namespace

Reply handle_enrollment(Core& core, const Request& req, const Route& route) {
  switch (route.endpoint) {
    case Endpoint::Enroll:
      return enroll(core, req);
    case Endpoint::RunnerCreate:
      return create(core, req);
    case Endpoint::RunnerDelete:
      return remove(core, req, route.params[0]);
    default:
      return Reply::error(404, "not_found");
  }
}

}  // namespace korvel::testing::fake
