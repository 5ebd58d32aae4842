// How the fake cloud tells who is calling: runner bearer tokens, machine tokens and
// API keys, each refused with the status and code the real cloud would use.
#pragma once

#include <optional>
#include <string>

#include "testing/fake_cloud/core.h"
#include "testing/fake_cloud/wire.h"

namespace korvel::testing::fake {

struct RunnerAuth {
  RunnerState* runner = nullptr;
  std::optional<Reply> refusal;
};

// Bearer access token (or a runner's machine-token credential) plus X-Runner-Id, which
// must name the token's runner, as must the path's runner id when there is one. A
// runner deleted in the cloud is refused unless `deleted_ok` (its open session may
// still poll to hear of the removal, and close).
RunnerAuth authenticate_runner(Core& core, const Request& req, const std::string* path_runner,
                               bool deleted_ok = false);

struct KeyAuth {
  std::string key;
  MachineState* machine = nullptr;  // when the key is a machine token
  std::optional<Reply> refusal;
};

// X-Api-Key holding a user API key or a machine token.
KeyAuth authenticate_api_key(Core& core, const Request& req);

struct MachineAuth {
  MachineState* machine = nullptr;
  std::optional<Reply> refusal;
};

// Bearer machine token of the dev machine named in the path.
MachineAuth authenticate_machine(Core& core, const Request& req, const std::string& dev_machine_id);

Reply auth_refusal(AuthCode code);

// A JSON request body: the content type must say JSON and the body must parse.
std::optional<Reply> json_body_refusal(const Request& req, nlohmann::json& out);

}  // namespace korvel::testing::fake
