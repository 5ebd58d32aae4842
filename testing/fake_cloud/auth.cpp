#include "testing/fake_cloud/auth.h"

namespace korvel::testing::fake {

Reply auth_refusal(AuthCode code) {
  return Reply::error(code == AuthCode::RunnerIdMismatch ? 403 : 401, auth_code_text(code));
}

RunnerAuth authenticate_runner(Core& core, const Request& req, const std::string* path_runner,
                               bool deleted_ok) {
  auto token = req.bearer();
  if (!token) return {nullptr, Reply::error(401, "missing_bearer_token")};
  auto runner_header = req.header("X-Runner-Id");

  RunnerState* runner = nullptr;
  if (core.is_machine_token(*token)) {
    // A runner whose credential is the machine token uses it as its access token.
    if (MachineState* m = core.machine_by_token(*token); m && m->revoked)
      return {nullptr, auth_refusal(*m->revoked)};
    bool any = false;
    for (auto& [id, r] : core.world.runners) {
      if (r.refresh_token != *token) continue;
      any = true;
      if (runner_header && *runner_header == id) runner = &r;
    }
    if (!any) return {nullptr, Reply::error(401, "invalid_access_token")};
    if (!runner) return {nullptr, auth_refusal(AuthCode::RunnerIdMismatch)};
  } else {
    auto it = core.world.access_tokens.find(*token);
    if (it == core.world.access_tokens.end())
      return {nullptr, Reply::error(401, "invalid_access_token")};
    if (it->second.expired_by_hand || core.now() >= it->second.expires_at)
      return {nullptr, auth_refusal(AuthCode::AccessTokenExpired)};
    runner = &core.world.runners.at(it->second.runner_id);
  }
  if (runner->revoked || (runner->deleted && !deleted_ok))
    return {nullptr, auth_refusal(AuthCode::RunnerRevoked)};
  if (!runner_header || *runner_header != runner->id)
    return {nullptr, auth_refusal(AuthCode::RunnerIdMismatch)};
  if (path_runner && *path_runner != runner->id)
    return {nullptr, auth_refusal(AuthCode::RunnerIdMismatch)};
  return {runner, std::nullopt};
}

KeyAuth authenticate_api_key(Core& core, const Request& req) {
  auto key = req.header("X-Api-Key");
  if (!key || key->empty()) return {"", nullptr, Reply::error(401, "not_authenticated")};
  if (MachineState* m = core.machine_by_token(*key)) {
    if (m->revoked) return {*key, m, auth_refusal(*m->revoked)};
    return {*key, m, std::nullopt};
  }
  auto it = core.world.api_keys.find(*key);
  if (it == core.world.api_keys.end() || it->second)
    return {*key, nullptr, Reply::error(401, "invalid_api_key")};
  return {*key, nullptr, std::nullopt};
}

MachineAuth authenticate_machine(Core& core, const Request& req,
                                 const std::string& dev_machine_id) {
  auto it = core.world.machines.find(dev_machine_id);
  if (it == core.world.machines.end()) return {nullptr, Reply::error(404, "dev_machine_not_found")};
  MachineState& m = it->second;
  auto token = req.bearer();
  if (!token) return {nullptr, Reply::error(401, "missing_bearer_token")};
  if (*token != m.token) return {nullptr, Reply::error(401, "invalid_machine_token")};
  if (m.revoked) return {nullptr, auth_refusal(*m.revoked)};
  return {&m, std::nullopt};
}

std::optional<Reply> json_body_refusal(const Request& req, nlohmann::json& out) {
  auto type = req.header("Content-Type");
  if (!type || type->rfind("application/json", 0) != 0)
    return Reply::error(415, "unsupported_media_type",
                        "a JSON body needs Content-Type application/json");
  out = req.json();
  if (out.is_discarded()) return Reply::error(400, "invalid_json", "the body is not JSON");
  return std::nullopt;
}

}  // namespace korvel::testing::fake
