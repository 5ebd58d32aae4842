// The endpoint handlers. Each runs with the state lock held (long polls release it while
// they wait) and returns the reply to send.
#pragma once

#include "testing/fake_cloud/core.h"
#include "testing/fake_cloud/route.h"
#include "testing/fake_cloud/wire.h"

namespace korvel::testing::fake {

// Session open, long poll, close and token refresh of runners.
Reply handle_runner_session(Core& core, Lock& lock, const Request& req, const Route& route);
// Run and chat POSTs.
Reply handle_runner_post(Core& core, const Request& req, const Route& route);
// The machine control session and command results.
Reply handle_machine(Core& core, Lock& lock, const Request& req, const Route& route);
// One-time-token enrollment, runner creation and deletion.
Reply handle_enrollment(Core& core, const Request& req, const Route& route);
// Device login, workspaces, machine-token exchange, revoke, current user, health.
Reply handle_account(Core& core, const Request& req, const Route& route);
// The web client's endpoints: the sign-in hand-off, the session user, the CSRF
// token, the built-in agent's profile and model credential, the desktop's
// machine enrollment and a workspace's projects (web_routes.cpp).
Reply handle_web(Core& core, const Request& req, const Route& route);
// The update feed and its download.
Reply handle_release(Core& core, const Request& req, const Route& route);
// The user REST API below /api/v1/workspaces/.
Reply handle_rest(Core& core, const Request& req, const Route& route);
// The assistant's threads below workspaces/{ws}/assistant/; `rest` holds the segments
// after "assistant" and `body` the parsed body of a POST.
Reply handle_assistant(Core& core, const Request& req, nlohmann::json& workspace,
                       const nlohmann::json& body, const std::vector<std::string>& rest);

}  // namespace korvel::testing::fake
