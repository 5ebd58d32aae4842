// `korvel auth`: login, status and logout.
#pragma once

#include "cli/auth_args.h"
#include "cli/handler_table.h"
#include "config/config.h"

namespace korvel::cli {

FlowResult run_auth_command(AuthArgs args, FlowContext& ctx);

// Whether [cli].token is a dev-machine token and the host has its identity.
bool has_dev_machine_identity(const config::Config& config);
// Whether every runner must bring its own credentials file: not offline, and
// [cli].token is no dev-machine token.
bool needs_runner_credentials(bool offline, const config::Config& config);

void install_auth_handlers(HandlerTable& table);

}  // namespace korvel::cli
